/*
 * Words a ContainerError by visiting its variant: display() yields a plain sentence, debug() the
 * alternative's name around its quoted text.
 */
#include "store/container/container.hpp"

#include "json/reader.hpp"

namespace loomstave_store {

namespace {

// std::visit must find a call for every alternative of ContainerError::Variant, so one added there
// needs an overload both here and in Debug.
struct Display {
  std::string operator()(const ContainerError::Exists& e) const {
    return fmt::format("{} already holds a diagram", e.location);
  }
  std::string operator()(const ContainerError::NotAContainer& e) const {
    return fmt::format("{} is not a loomstave diagram: it has no {}", e.location, layout::kManifest);
  }
  std::string operator()(const IoError& e) const { return e.display(); }
};

struct Debug {
  std::string operator()(const ContainerError::Exists& e) const {
    return fmt::format("Exists({})", loomstave_json::quoted(e.location));
  }
  std::string operator()(const ContainerError::NotAContainer& e) const {
    return fmt::format("NotAContainer({})", loomstave_json::quoted(e.location));
  }
  // Wraps the error's display text, so a message reading disk full becomes Io("disk full").
  std::string operator()(const IoError& e) const { return fmt::format("Io({})", loomstave_json::quoted(e.display())); }
};

}  // namespace

std::string ContainerError::display() const { return std::visit(Display{}, v_); }
std::string ContainerError::debug() const { return std::visit(Debug{}, v_); }

}  // namespace loomstave_store
