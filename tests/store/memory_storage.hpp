// A storage backend held in memory, for exercising the container's held state
// and the opening steps that a directory never takes: entries in a map, a
// record of the operations asked of it, read errors injected per entry, and
// operations that can be made to not complete at once.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/storage.hpp"

namespace loomstave_test {

class MemoryStorage {
 public:
  static constexpr bool held_in_memory = true;

  struct State {
    std::map<std::string, loomstave_doc::Bytes> files;
    std::set<std::string> dirs;            // entries that exist as directories
    std::map<std::string, loomstave_store::IoError> read_errors;
    bool not_ready = false;               // every operation yields nothing when polled
    std::vector<std::string> calls;       // "read x", "exists x", "write x", "list x", "remove x"
  };

  // The state is shared so that a test keeps a handle on it after the storage
  // has been moved into a container.
  explicit MemoryStorage(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] loomstave_store::Name name() const { return *loomstave_store::Name::make("memory"); }
  [[nodiscard]] std::string names(const loomstave_store::Entry& entry) const { return "mem:" + entry.text(); }

  loomstave_store::Pending<loomstave_store::IoResult<std::optional<loomstave_doc::Bytes>>> read(
      const loomstave_store::Entry& entry) {
    using R = loomstave_store::IoResult<std::optional<loomstave_doc::Bytes>>;
    record("read", entry);
    if (state_->not_ready) return later<R>();
    if (auto e = state_->read_errors.find(entry.text()); e != state_->read_errors.end()) {
      return R(std::unexpect, e->second);
    }
    auto f = state_->files.find(entry.text());
    if (f == state_->files.end()) return R(std::optional<loomstave_doc::Bytes>());
    return R(std::optional<loomstave_doc::Bytes>(f->second));
  }

  loomstave_store::Pending<bool> exists(const loomstave_store::Entry& entry) {
    record("exists", entry);
    if (state_->not_ready) return later<bool>();
    return state_->files.contains(entry.text()) || state_->dirs.contains(entry.text());
  }

  loomstave_store::Pending<loomstave_store::IoResult<void>> write(const loomstave_store::Entry& entry,
                                                                  loomstave_doc::ByteView bytes) {
    record("write", entry);
    if (state_->not_ready) return later<loomstave_store::IoResult<void>>();
    state_->files[entry.text()] = loomstave_doc::Bytes(bytes.begin(), bytes.end());
    return loomstave_store::IoResult<void>();
  }

  // Names directly under `dir`, in reverse order (a backend's listing order is
  // its own).
  loomstave_store::Pending<std::vector<std::string>> list(const loomstave_store::Entry& dir) {
    record("list", dir);
    if (state_->not_ready) return later<std::vector<std::string>>();
    std::vector<std::string> out;
    const std::string prefix = dir.text() + "/";
    for (auto it = state_->files.rbegin(); it != state_->files.rend(); ++it) {
      if (it->first.starts_with(prefix) && it->first.find('/', prefix.size()) == std::string::npos) {
        out.push_back(it->first.substr(prefix.size()));
      }
    }
    return out;
  }

  loomstave_store::Pending<loomstave_store::IoResult<void>> remove(const loomstave_store::Entry& entry) {
    record("remove", entry);
    if (state_->not_ready) return later<loomstave_store::IoResult<void>>();
    if (state_->files.erase(entry.text()) == 0 && state_->dirs.erase(entry.text()) == 0) {
      return loomstave_store::IoResult<void>(std::unexpect, loomstave_store::IoError::not_found());
    }
    return loomstave_store::IoResult<void>();
  }

 private:
  template <class T>
  static loomstave_store::Pending<T> later() {
    return loomstave_store::Pending<T>::later([]() -> std::optional<T> { return std::nullopt; });
  }
  void record(const char* op, const loomstave_store::Entry& entry) {
    state_->calls.push_back(std::string(op) + " " + entry.text());
  }

  std::shared_ptr<State> state_;
};

static_assert(loomstave_store::Storage<MemoryStorage>);

}  // namespace loomstave_test
