// The tools each thread of a run keeps from item to item (a decoder and its
// buffer, its seat in a budget), lent to one thread at a time. No more are
// made than run at once, so a run of n threads makes at most n.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace loomstave_store::parallel {

template <class T>
class Pool {
 public:
  // `make` builds a fresh tool when none is spare; called under no lock.
  explicit Pool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A tool lent for one item; given back when the loan goes.
  class Loan {
   public:
    Loan(Pool& pool, std::unique_ptr<T> tool) : pool_(&pool), tool_(std::move(tool)) {}
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { pool_->give_back(std::move(tool_)); }
    T* operator->() const noexcept { return tool_.get(); }
    T& operator*() const noexcept { return *tool_; }

   private:
    Pool* pool_;
    std::unique_ptr<T> tool_;
  };

  [[nodiscard]] Loan lend() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        std::unique_ptr<T> tool = std::move(spare_.back());
        spare_.pop_back();
        return Loan(*this, std::move(tool));
      }
    }
    return Loan(*this, make_());
  }

  // Calls `f` on every tool not lent out (for a run that stops them all).
  template <class F>
  void each_spare(F&& f) {
    std::lock_guard lock(mutex_);
    for (auto& tool : spare_) f(*tool);
  }

 private:
  void give_back(std::unique_ptr<T> tool) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(tool));
  }

  std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> spare_;
};

}  // namespace loomstave_store::parallel
