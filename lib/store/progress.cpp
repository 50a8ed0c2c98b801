/*
 * Gives callers one shared observer whose calls do nothing, built on first use and holding no
 * state.
 */
#include "store/progress.hpp"

namespace loomstave_store {
namespace {

class NoProgress final : public Progress {
 public:
  void begin_pass(std::string_view, std::size_t) override {}
  void rev_done(std::uint64_t) override {}
};

}  // namespace

Progress& no_progress() {
  static NoProgress none;
  return none;
}

}  // namespace loomstave_store
