// The two backends the store's engine tests run on. A container is built on
// disk by the container builder (spelled independently of the store, packed
// by the real gzip and zstd tools), then either used in place through the
// directory backend, or loaded into the memory backend, run on there, and
// written back, so that the same assertions and the same oracles (gzip,
// b3sum) judge both.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "store/storage/any.hpp"
#include "store/storage/memory.hpp"
#include "store/storage/native.hpp"
#include "support/run.hpp"

namespace loomstave_test {

enum class Backend { Disk, Memory };

inline const char* backend_name(Backend backend) { return backend == Backend::Disk ? "disk" : "memory"; }

// The regular files (and folders) under `root`, as a memory backend's state
// made durable long ago.
inline std::shared_ptr<loomstave_store::MemoryStorage::State> memory_copy(const std::string& root) {
  auto state = std::make_shared<loomstave_store::MemoryStorage::State>();
  state->root = root;
  for (const auto& [name, bytes] : files_under(root)) state->put(name, std::string_view(bytes));
  std::error_code ignored;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root, ignored)) {
    if (item.is_directory() && !item.is_symlink()) {
      state->dirs.insert(std::filesystem::relative(item.path(), root).string());
    }
  }
  return state;
}

// The folder at `root` made to hold exactly the memory state's files.
inline void write_back(const loomstave_store::MemoryStorage::State& state, const std::string& root) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const std::string& dir : state.dirs) std::filesystem::create_directories(root + "/" + dir);
  for (const auto& [name, inode] : state.files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    write_file(root + "/" + name, std::string(inode->data.begin(), inode->data.end()));
  }
}

// A container at `root` as the engines see it through one backend: `storage()`
// for the engine; `done()` after the engine ran, so that the folder shows what
// the backend now holds.
class Over {
 public:
  Over(Backend backend, std::string root) : backend_(backend), root_(std::move(root)) {
    if (backend_ == Backend::Memory) state_ = memory_copy(root_);
  }
  [[nodiscard]] loomstave_store::AnyStorage storage() const {
    if (backend_ == Backend::Disk) return loomstave_store::AnyStorage(loomstave_store::Native(root_));
    return loomstave_store::AnyStorage(loomstave_store::MemoryStorage(state_));
  }
  void done() const {
    if (backend_ == Backend::Memory) write_back(*state_, root_);
  }
  [[nodiscard]] const std::shared_ptr<loomstave_store::MemoryStorage::State>& state() const { return state_; }

 private:
  Backend backend_;
  std::string root_;
  std::shared_ptr<loomstave_store::MemoryStorage::State> state_;
};

}  // namespace loomstave_test
