// A storage backend held in memory, for exercising the container's held state
// and the opening steps that a directory never takes: entries in a map, a
// record of the operations asked of it, read errors injected per entry, and
// operations that can be made to not complete at once.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/storage/storage.hpp"

namespace loomstave_test {

class MemoryStorage {
 public:
  static constexpr bool held_in_memory = true;

  struct State {
    std::map<std::string, loomstave_doc::Bytes> files;
    std::set<std::string> dirs;  // entries that exist as directories
    std::map<std::string, loomstave_store::IoError> read_errors;
    bool not_ready = false;          // every operation yields nothing when polled
    std::vector<std::string> calls;  // "read x", "stream x", "exists x", "write x", "list x", "remove x"
    std::size_t block = 7;           // the most bytes `stream` shows at once
  };

  // The state is shared so that a test keeps a handle on it after the storage
  // has been moved into a container.
  explicit MemoryStorage(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] loomstave_store::Name name() const { return *loomstave_store::Name::make("memory"); }
  [[nodiscard]] std::string names(const loomstave_store::Entry& entry) const { return "mem:" + entry.text(); }

  loomstave_store::Pending<loomstave_store::IoResult<std::optional<loomstave_doc::Bytes>>> read(
      const loomstave_store::Entry& entry) {
    using R = loomstave_store::IoResult<std::optional<loomstave_doc::Bytes>>;
    return op<R>("read", entry, [](State& s, const std::string& e) -> R {
      if (auto err = s.read_errors.find(e); err != s.read_errors.end()) return R(std::unexpect, err->second);
      auto f = s.files.find(e);
      if (f == s.files.end()) return R(std::optional<loomstave_doc::Bytes>());
      return R(std::optional<loomstave_doc::Bytes>(f->second));
    });
  }

  // A read with a bound: the entry refused with limit.beyond when larger.
  loomstave_store::Pending<loomstave_store::IoResult<std::optional<loomstave_doc::Bytes>>> read(
      const loomstave_store::Entry& entry, const loomstave_store::ReadLimit& limit) {
    using R = loomstave_store::IoResult<std::optional<loomstave_doc::Bytes>>;
    return op<R>("read", entry, [limit](State& s, const std::string& e) -> R {
      if (auto err = s.read_errors.find(e); err != s.read_errors.end()) return R(std::unexpect, err->second);
      auto f = s.files.find(e);
      if (f == s.files.end()) return R(std::optional<loomstave_doc::Bytes>());
      if (f->second.size() > limit.most) return R(std::unexpect, limit.beyond);
      return R(std::optional<loomstave_doc::Bytes>(f->second));
    });
  }

  // The entry's bytes shown in blocks of at most `block` bytes (the state's
  // `block`), so that a reader's joining of blocks is exercised.
  loomstave_store::Pending<loomstave_store::IoResult<bool>> stream(const loomstave_store::Entry& entry,
                                                                   loomstave_store::Sink sink) {
    using R = loomstave_store::IoResult<bool>;
    return op<R>("stream", entry, [sink = std::move(sink)](State& s, const std::string& e) -> R {
      if (auto err = s.read_errors.find(e); err != s.read_errors.end()) return R(std::unexpect, err->second);
      auto f = s.files.find(e);
      if (f == s.files.end()) return R(false);
      const loomstave_doc::ByteView all(f->second);
      for (std::size_t at = 0; at < all.size(); at += s.block) {
        sink(all.subspan(at, std::min(s.block, all.size() - at)));
      }
      return R(true);
    });
  }

  loomstave_store::Pending<bool> exists(const loomstave_store::Entry& entry) {
    return op<bool>("exists", entry,
                    [](State& s, const std::string& e) { return s.files.contains(e) || s.dirs.contains(e); });
  }

  loomstave_store::Pending<loomstave_store::IoResult<void>> write(const loomstave_store::Entry& entry,
                                                                  loomstave_doc::ByteView bytes) {
    loomstave_doc::Bytes copy(bytes.begin(), bytes.end());
    return op<loomstave_store::IoResult<void>>("write", entry, [copy](State& s, const std::string& e) {
      s.files[e] = copy;
      return loomstave_store::IoResult<void>();
    });
  }

  // Names directly under `dir`, in reverse order (a backend's listing order is
  // its own).
  loomstave_store::Pending<std::vector<std::string>> list(const loomstave_store::Entry& dir) {
    return op<std::vector<std::string>>("list", dir, [](State& s, const std::string& d) {
      std::vector<std::string> out;
      const std::string prefix = d + "/";
      for (auto it = s.files.rbegin(); it != s.files.rend(); ++it) {
        if (it->first.starts_with(prefix) && it->first.find('/', prefix.size()) == std::string::npos) {
          out.push_back(it->first.substr(prefix.size()));
        }
      }
      return out;
    });
  }

  loomstave_store::Pending<loomstave_store::IoResult<void>> remove(const loomstave_store::Entry& entry) {
    return op<loomstave_store::IoResult<void>>("remove", entry, [](State& s, const std::string& e) {
      if (s.files.erase(e) == 0 && s.dirs.erase(e) == 0) {
        return loomstave_store::IoResult<void>(std::unexpect, loomstave_store::IoError::not_found());
      }
      return loomstave_store::IoResult<void>();
    });
  }

 private:
  // Records the call; runs `body` now, or, while the state is not ready, once
  // a later poll finds it ready.
  template <class T, class Body>
  loomstave_store::Pending<T> op(const char* name, const loomstave_store::Entry& entry, Body body) {
    state_->calls.push_back(std::string(name) + " " + entry.text());
    if (!state_->not_ready) return body(*state_, entry.text());
    return loomstave_store::Pending<T>::later(
        [state = state_, e = entry.text(), body = std::move(body)]() -> std::optional<T> {
          if (state->not_ready) return std::nullopt;
          return body(*state, e);
        });
  }

  std::shared_ptr<State> state_;
};

static_assert(loomstave_store::Storage<MemoryStorage>);

}  // namespace loomstave_test
