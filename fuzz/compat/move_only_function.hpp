// libc++ 16 has no std::move_only_function, which the storage's Pending
// operations hold their steps in. The fuzz build force-includes this header;
// it supplies the small part of the interface the store uses (construction
// from a callable or nullptr, assignment of nullptr, the test for emptiness,
// the call) when the library does not. Only the fuzz build sees it.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && !defined(__cpp_lib_move_only_function)

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {

template <class>
class move_only_function;

template <class R, class... Args>
class move_only_function<R(Args...)> {
 public:
  move_only_function() noexcept = default;
  move_only_function(nullptr_t) noexcept {}  // NOLINT: implicit, as the standard's
  template <class F, class D = decay_t<F>,
            class = enable_if_t<!is_same_v<D, move_only_function> && is_invocable_r_v<R, D&, Args...>>>
  move_only_function(F&& f)  // NOLINT: implicit, as the standard's
      : held_(make_unique<Held<D>>(std::forward<F>(f))) {}

  move_only_function(move_only_function&&) noexcept = default;
  move_only_function& operator=(move_only_function&&) noexcept = default;
  move_only_function(const move_only_function&) = delete;
  move_only_function& operator=(const move_only_function&) = delete;
  move_only_function& operator=(nullptr_t) noexcept {
    held_.reset();
    return *this;
  }
  ~move_only_function() = default;

  explicit operator bool() const noexcept { return held_ != nullptr; }
  R operator()(Args... args) { return held_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class D>
  struct Held final : Base {
    template <class F>
    explicit Held(F&& f) : fn(std::forward<F>(f)) {}
    R call(Args&&... args) override { return std::invoke(fn, std::forward<Args>(args)...); }
    D fn;
  };
  unique_ptr<Base> held_;
};

}  // namespace std

#endif
