// The threads of a migration's pass over its revs. Each rev's zstd copy is
// decoded and packed as gzip on whichever thread is free, ahead of the
// writes, which the pass's calling thread makes alone and in rev order (see
// to_gzip). The decompressed content that all threads hold at once is
// bounded by one budget for the whole process: the earliest rev in flight
// may take the whole content bound, the others together 64 MiB.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "doc/bytes.hpp"
#include "store/manifest/record.hpp"
#include "store/migrate/migrate.hpp"
#include "store/parallel/budget.hpp"
#include "store/parallel/pool.hpp"
#include "store/revs/packer.hpp"
#include "store/revs/zstd.hpp"
#include "store/storage/any.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/layout.hpp"

namespace loomstave_store::migrate::detail {

// What the frames of a zstd stream say about its content before it is
// decoded: their number, and the sum of their content sizes when every one
// declares it (nothing when one does not, or the stream cannot be walked).
struct Frames {
  std::size_t count = 0;
  std::optional<std::size_t> content;
};
[[nodiscard]] Frames frames_of(loomstave_doc::ByteView stream) noexcept;

// One thread's tools for the pass: a decoder and an encoder kept between
// revs, and its seat in the budget. Used by one thread at a time. A rev's
// content may reach `limit` bytes (the decoder takes one byte more to notice
// one that passes it): the budget's bound must be limit + 1.
class Worker {
 public:
  Worker(parallel::Budget& budget, std::size_t limit);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Work on item `item` of the pass begins / ends.
  void begin(std::size_t item);
  void end();

  // The content of the zstd stream, decoded once the budget allows the
  // memory the decoder may need for it; the view is valid until the next
  // call. The error is the decoder's own verdict, exactly as one decoder
  // with the content limit gives it; nothing when the run was cancelled.
  [[nodiscard]] std::optional<IoResult<loomstave_doc::ByteView>> decode(loomstave_doc::ByteView stream);

  // The gzip file of the content just decoded (revs::Packer).
  [[nodiscard]] IoResult<loomstave_doc::Bytes> pack(loomstave_doc::ByteView content) { return packer_.pack(content); }

 private:
  // Gives back what the decoding took beyond what may be kept for the next
  // rev.
  void settle();

  parallel::Budget::Holder holder_;
  std::size_t limit_;
  std::size_t slack_;
  zstd::Decoder decoder_;               // with the content limit; kept between revs
  std::size_t kept_ = 0;                // the most its buffer may have grown to
  std::optional<zstd::Decoder> trial_;  // a smaller bound, for a stream of unknown size
  revs::Packer packer_;
};

// The workers of a pass, at most one per thread, each lent to one thread at
// a time, and the budget they share: the earliest rev in flight may hold
// limit + 1 bytes, the others together `slack`.
class Crew {
 public:
  explicit Crew(std::size_t threads, std::size_t limit = layout::kMaxContent, std::size_t slack = layout::kSlack);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  using Loan = parallel::Pool<Worker>::Loan;
  // A worker lent for one item; given back when the loan goes.
  [[nodiscard]] Loan lend() { return workers_.lend(); }

  // Stops the workers that wait for the budget: their decode gives nothing.
  void cancel() { budget_.cancel(); }
  [[nodiscard]] const parallel::Budget& budget() const noexcept { return budget_; }

 private:
  std::size_t limit_;
  parallel::Budget budget_;
  parallel::Pool<Worker> workers_;
};

// A rev's zstd copy, packed as gzip: the bytes to write, their stamp, and
// the size of the copy read.
struct Packed {
  Bytes gzip;
  Digest stamp;
  std::uint64_t read = 0;
};
// A rev with no zstd copy: the stamp of its gzip copy, and its size.
struct Stamped {
  Digest stamp;
  std::uint64_t read = 0;
};
// What a rev comes to before anything is written, or why it stopped there:
// the rev failed, or the process could not have what it needed for it.
using Prepared = std::variant<MigrationFailure, Packed, Stamped>;

// The work of the pass on one rev, on any of its threads, and reads only:
// its zstd copy read, decoded and packed, or its gzip copy stamped.
[[nodiscard]] Prepared prepare(AnyStorage& storage, Crew& crew, std::size_t item, Rev rev);

// The error in a failure that says the process ran out of something, if any.
[[nodiscard]] const IoError* exhaustion(const MigrationFailure& failure) noexcept;

}  // namespace loomstave_store::migrate::detail
