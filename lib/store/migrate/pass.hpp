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
#include <vector>

#include "doc/bytes.hpp"
#include "store/parallel/budget.hpp"
#include "store/revs/packer.hpp"
#include "store/revs/zstd.hpp"
#include "store/storage/io_error.hpp"

namespace loomstave_store::migrate::detail {

// What the frames of a zstd stream say about its content before it is
// decoded: their number, and the sum of their content sizes when every one
// declares it (nothing when one does not, or the stream cannot be walked).
struct Frames {
  std::size_t count = 0;
  std::optional<std::size_t> content;
};
[[nodiscard]] Frames frames_of(loomstave_doc::ByteView stream) noexcept;

// The share of the budget that the revs after the earliest one in flight
// hold together.
inline constexpr std::size_t kSlack = std::size_t{64} << 20;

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
  explicit Crew(std::size_t threads, std::size_t limit = zstd::CONTENT_LIMIT, std::size_t slack = kSlack);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  // A worker lent for one item; given back when the loan goes.
  class Loan {
   public:
    Loan(Crew& crew, Worker& worker) : crew_(&crew), worker_(&worker) {}
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { crew_->give_back(*worker_); }
    Worker* operator->() const noexcept { return worker_; }
    Worker& operator*() const noexcept { return *worker_; }

   private:
    Crew* crew_;
    Worker* worker_;
  };
  [[nodiscard]] Loan lend();

  // Stops the workers that wait for the budget: their decode gives nothing.
  void cancel() { budget_.cancel(); }
  [[nodiscard]] const parallel::Budget& budget() const noexcept { return budget_; }

 private:
  void give_back(Worker& worker);

  std::size_t threads_;
  std::size_t limit_;
  parallel::Budget budget_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
};

}  // namespace loomstave_store::migrate::detail
