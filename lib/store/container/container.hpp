// An opened diagram container: its storage backend, whether its contents are
// held in memory, and whether it holds the lock; and the two views through
// which the rest of the store reads rev files (Revs) and artwork (Artwork).
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "doc/bytes.hpp"
#include "doc/hash.hpp"
#include "doc/rev.hpp"
#include "store/revs/assets.hpp"
#include "store/revs/revs.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/layout.hpp"
#include "store/storage/lock.hpp"
#include "store/storage/storage.hpp"

namespace loomstave_store {

// Whether a backend keeps the container's contents in memory, so that a
// container over it reads everything at opening and queues its writes. A
// backend says so with `static constexpr bool held_in_memory = true;`; the
// directory backend does not.
template <class S>
inline constexpr bool is_held_in_memory = requires { requires S::held_in_memory; };

// The error of opening a container.
class ContainerError {
 public:
  // "{} already holds a diagram"
  struct Exists {
    std::string location;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  // "{} is not a loomstave diagram: it has no manifest.jsonl"
  struct NotAContainer {
    std::string location;
    friend bool operator==(const NotAContainer&, const NotAContainer&) = default;
  };
  // The I/O error's own text, unchanged.
  using Io = IoError;
  using Variant = std::variant<Exists, NotAContainer, Io>;

  ContainerError(Exists e) : v_(std::move(e)) {}         // NOLINT: implicit on purpose
  ContainerError(NotAContainer e) : v_(std::move(e)) {}  // NOLINT: implicit on purpose
  ContainerError(IoError e) : v_(std::move(e)) {}        // NOLINT: implicit on purpose

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] std::string display() const;
  // Exists("..."), NotAContainer("..."), Io(...).
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const ContainerError&, const ContainerError&) = default;

 private:
  Variant v_;
};

// A pending storage operation for one entry.
struct Put {
  Bytes bytes;
};
using Op = std::variant<Put>;

// The container's files as seen through the container, and the writes not
// yet carried out against the storage, in the order they were made.
struct Held {
  std::map<Entry, Bytes> map;
  std::deque<std::pair<Entry, Op>> queue;
};

// Nothing held (every read and write goes to the storage), or held in memory.
struct Direct {};
using Kept = std::variant<Direct, Held>;

enum class Access { ReadOnly, Locked };

// assets/HASH.svg or assets/HASH.png.
[[nodiscard]] inline Entry asset_entry(const assets::AssetHash& hash, bool png) {
  return Entry(layout::asset(hash, png));
}

template <Storage S>
class Revs;
template <Storage S>
class Artwork;

template <Storage S>
class Container {
 public:
  using Opened = std::expected<Container, ContainerError>;

  // Builds a container from its parts. Opening goes through opening_to_read.
  Container(S storage, Kept kept, Access access)
      : kept_(std::move(kept)), access_(access), storage_(std::move(storage)) {}

  Container(Container&& other) noexcept
      : kept_(std::move(other.kept_)),
        access_(std::exchange(other.access_, Access::ReadOnly)),
        storage_(std::move(other.storage_)) {}
  Container& operator=(Container&&) = delete;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // A locked container gives the lock back before anything else goes. Members
  // are declared kept, access, storage, so they are destroyed storage first.
  ~Container() {
    if (access_ == Access::Locked) {
      lock::release(storage_);
    }
  }

  // Opens the container for reading, without the lock: asynchronous in form,
  // run through ready_now. Fails with NotAContainer when "manifest.jsonl"
  // cannot be found, and with Io when a held backend cannot be read.
  static Pending<Opened> opening_to_read(S storage);

  // The entry's bytes, or nothing when it is absent.
  IoResult<std::optional<Bytes>> read_entry(const Entry& entry) {
    if (auto* held = std::get_if<Held>(&kept_)) {
      auto found = held->map.find(entry);
      if (found == held->map.end()) {
        return std::optional<Bytes>();
      }
      return std::optional<Bytes>(found->second);
    }
    return ready_now(storage_.read(entry));
  }

  // The same, refusing an entry of more than limit.most bytes with
  // limit.beyond before it is read whole.
  IoResult<std::optional<Bytes>> read_entry(const Entry& entry, const ReadLimit& limit) {
    if (auto* held = std::get_if<Held>(&kept_)) {
      auto found = held->map.find(entry);
      if (found == held->map.end()) {
        return std::optional<Bytes>();
      }
      if (found->second.size() > limit.most) {
        return std::unexpected(limit.beyond);
      }
      return std::optional<Bytes>(found->second);
    }
    return ready_now(storage_.read(entry, limit));
  }

  // Shows `sink` the entry's bytes in order (a held entry in one block);
  // false when it is absent.
  IoResult<bool> stream_entry(const Entry& entry, const Sink& sink) {
    if (auto* held = std::get_if<Held>(&kept_)) {
      auto found = held->map.find(entry);
      if (found == held->map.end()) {
        return false;
      }
      sink(found->second);
      return true;
    }
    return ready_now(storage_.stream(entry, sink));
  }

  // The same, refusing an entry of more than limit.most bytes with
  // limit.beyond before a byte is shown.
  IoResult<bool> stream_entry(const Entry& entry, const Sink& sink, const ReadLimit& limit) {
    if (auto* held = std::get_if<Held>(&kept_)) {
      auto found = held->map.find(entry);
      if (found == held->map.end()) {
        return false;
      }
      if (found->second.size() > limit.most) {
        return std::unexpected(limit.beyond);
      }
      sink(found->second);
      return true;
    }
    return ready_now(storage_.stream(entry, sink, limit));
  }

  // The entry held open for reads at any offset (a held entry as it stands
  // now), or nothing when it is absent.
  IoResult<std::unique_ptr<RandomAccess>> open_entry(const Entry& entry) {
    if (auto* held = std::get_if<Held>(&kept_)) {
      auto found = held->map.find(entry);
      if (found == held->map.end()) return std::unique_ptr<RandomAccess>();
      return std::unique_ptr<RandomAccess>(std::make_unique<BytesAccess>(found->second));
    }
    return ready_now(storage_.open_random(entry));
  }

  // Replaces the entry's whole content: in the held map, with the write
  // queued, or straight through the storage.
  IoResult<void> write_entry(const Entry& entry, ByteView bytes) {
    if (auto* held = std::get_if<Held>(&kept_)) {
      held->map.insert_or_assign(entry, Bytes(bytes.begin(), bytes.end()));
      held->queue.emplace_back(entry, Op{Put{Bytes(bytes.begin(), bytes.end())}});
      return {};
    }
    return ready_now(storage_.write(entry, bytes));
  }

  [[nodiscard]] S& storage() noexcept { return storage_; }
  [[nodiscard]] const S& storage() const noexcept { return storage_; }
  [[nodiscard]] const Kept& kept() const noexcept { return kept_; }
  [[nodiscard]] Access access() const noexcept { return access_; }

  // The views borrow the container and must not outlive it.
  [[nodiscard]] Revs<S> revs() noexcept { return Revs<S>(*this); }
  [[nodiscard]] Artwork<S> artwork() noexcept { return Artwork<S>(*this); }

 private:
  class Opening;

  Kept kept_;
  Access access_;
  S storage_;
};

// The rev-file view: rev N is the entry revs/NNNNNN.json.gz.
template <Storage S>
class Revs final : public revs::Backing {
 public:
  explicit Revs(Container<S>& container) noexcept : container_(&container) {}

  IoResult<void> put(revs::Rev rev, ByteView bytes) override {
    return container_->write_entry(Entry(revs::entry(rev)), bytes);
  }
  IoResult<std::optional<Bytes>> get(revs::Rev rev) override { return container_->read_entry(Entry(revs::entry(rev))); }
  IoResult<std::optional<Bytes>> get(revs::Rev rev, const ReadLimit& limit) override {
    return container_->read_entry(Entry(revs::entry(rev)), limit);
  }
  IoResult<bool> stream(revs::Rev rev, const Sink& sink) override {
    return container_->stream_entry(Entry(revs::entry(rev)), sink);
  }
  IoResult<std::unique_ptr<RandomAccess>> open(revs::Rev rev) override {
    return container_->open_entry(Entry(revs::entry(rev)));
  }
  [[nodiscard]] std::string names(revs::Rev rev) const override {
    return container_->storage().names(Entry(revs::entry(rev)));
  }

 private:
  Container<S>* container_;
};

// The artwork view: the asset of hash H is assets/H.svg, else assets/H.png.
template <Storage S>
class Artwork final : public AssetSource {
 public:
  explicit Artwork(Container<S>& container) noexcept : container_(&container) {}

  // The entry named by the hash alone, without an extension.
  [[nodiscard]] std::string names(const assets::AssetHash& hash) const override {
    return container_->storage().names(Entry(layout::asset_stem(hash)));
  }

  [[nodiscard]] IoResult<assets::Found> find(const assets::AssetHash& hash) const override {
    using Format = loomstave_doc::Asset::Format;
    for (const auto format : {Format::Svg, Format::Png}) {
      auto read = container_->read_entry(asset_entry(hash, format == Format::Png), assets::artwork_limit());
      if (!read) {
        return std::unexpected(std::move(read.error()));
      }
      if (read->has_value()) {
        return assets::Found{format, std::move(**read)};
      }
    }
    return std::unexpected(IoError::not_found());
  }

  [[nodiscard]] IoResult<assets::Format> stream(const assets::AssetHash& hash, const Sink& sink) const override {
    using Format = loomstave_doc::Asset::Format;
    for (const auto format : {Format::Svg, Format::Png}) {
      auto streamed = container_->stream_entry(asset_entry(hash, format == Format::Png), sink, assets::artwork_limit());
      if (!streamed) {
        return std::unexpected(std::move(streamed.error()));
      }
      if (*streamed) {
        return format;
      }
    }
    return std::unexpected(IoError::not_found());
  }

 private:
  Container<S>* container_;
};

// Opening, as a step that may be polled again when a storage operation it
// waits on has not completed: first whether the manifest exists, then (for a
// held backend) the manifest and every file under "revs" and "assets".
template <Storage S>
class Container<S>::Opening {
 public:
  explicit Opening(S storage) : storage_(std::move(storage)) {}

  std::optional<Opened> operator()() {
    if (phase_ == Phase::Exists) {
      if (!exists_) {
        exists_.emplace(storage_.exists(Entry(std::string(layout::kManifest))));
      }
      std::optional<bool> found = exists_->poll();
      if (!found) {
        return std::nullopt;
      }
      exists_.reset();
      if (!*found) {
        return Opened(std::unexpect, ContainerError::NotAContainer{storage_.names(Entry())});
      }
      if constexpr (!is_held_in_memory<S>) {
        return Opened(Container(std::move(storage_), Direct{}, Access::ReadOnly));
      } else {
        phase_ = Phase::Manifest;
      }
    }
    if constexpr (is_held_in_memory<S>) {
      if (phase_ == Phase::Manifest) {
        auto failed = keep(Entry(std::string(layout::kManifest)));
        if (!failed) {
          return std::nullopt;
        }
        if (*failed) {
          return Opened(std::unexpect, std::move(**failed));
        }
        phase_ = Phase::List;
      }
      for (; dir_ < kDirs.size(); ++dir_, phase_ = Phase::List) {
        if (phase_ == Phase::List) {
          if (!list_) {
            list_.emplace(storage_.list(Entry(std::string(kDirs[dir_]))));
          }
          std::optional<std::vector<std::string>> names = list_->poll();
          if (!names) {
            return std::nullopt;
          }
          list_.reset();
          names_ = std::move(*names);
          next_ = 0;
          phase_ = Phase::Read;
        }
        for (; next_ < names_.size(); ++next_) {
          auto failed = keep(Entry::under(kDirs[dir_], names_[next_]));
          if (!failed) {
            return std::nullopt;
          }
          if (*failed) {
            return Opened(std::unexpect, std::move(**failed));
          }
        }
      }
      return Opened(Container(std::move(storage_), std::move(held_), Access::ReadOnly));
    }
    return std::nullopt;
  }

 private:
  enum class Phase { Exists, Manifest, List, Read };
  static constexpr std::array<std::string_view, 2> kDirs = {layout::kRevs, layout::kAssets};

  // Reads one entry into the held map (absence is fine). Nothing while the
  // read has not completed; then the read's error, or no error.
  std::optional<std::optional<IoError>> keep(const Entry& entry) {
    if (!read_) {
      read_.emplace(storage_.read(entry));
    }
    std::optional<IoResult<std::optional<Bytes>>> read = read_->poll();
    if (!read) {
      return std::nullopt;
    }
    read_.reset();
    if (!*read) {
      return std::optional<IoError>(std::move(read->error()));
    }
    if (read->value()) {
      held_.map.insert_or_assign(entry, std::move(*read->value()));
    }
    return std::optional<IoError>();
  }

  S storage_;
  Phase phase_ = Phase::Exists;
  std::optional<Pending<bool>> exists_;
  std::optional<Pending<IoResult<std::optional<Bytes>>>> read_;
  std::optional<Pending<std::vector<std::string>>> list_;
  Held held_;
  std::size_t dir_ = 0;
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

template <Storage S>
Pending<typename Container<S>::Opened> Container<S>::opening_to_read(S storage) {
  return Pending<Opened>::later(Opening(std::move(storage)));
}

}  // namespace loomstave_store
