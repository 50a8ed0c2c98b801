// A rev view that counts the bytes read through it: what an engine reports
// as done after each rev.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/revs/revs.hpp"

namespace loomstave_store::revs {

class Counted final : public Backing {
 public:
  // Reads and writes go to `backing`, which must outlive this view.
  explicit Counted(Backing& backing) noexcept : backing_(&backing) {}

  // The bytes read since the last call, and a fresh count.
  std::uint64_t take() noexcept { return std::exchange(read_, 0); }

  IoResult<void> put(Rev rev, loomstave_doc::ByteView bytes) override { return backing_->put(rev, bytes); }
  IoResult<std::optional<loomstave_doc::Bytes>> get(Rev rev) override { return counted(backing_->get(rev)); }
  IoResult<std::optional<loomstave_doc::Bytes>> get(Rev rev, const ReadLimit& limit) override {
    return counted(backing_->get(rev, limit));
  }
  IoResult<bool> stream(Rev rev, const Sink& sink) override {
    return backing_->stream(rev, [this, &sink](ByteView block) {
      read_ += block.size();
      sink(block);
    });
  }
  [[nodiscard]] std::string names(Rev rev) const override { return backing_->names(rev); }

 private:
  IoResult<std::optional<loomstave_doc::Bytes>> counted(IoResult<std::optional<loomstave_doc::Bytes>>&& got) {
    if (got && *got) {
      read_ += (*got)->size();
    }
    return std::move(got);
  }

  Backing* backing_;
  std::uint64_t read_ = 0;
};

}  // namespace loomstave_store::revs
