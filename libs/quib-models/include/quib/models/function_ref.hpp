// A callable borrowed for the length of one call. The table operations and the write
// transaction are compiled once and take the caller's lambda as this rather than as a
// std::function, so each lambda costs one small function instead of a std::function's own.
// It refers to the callable, which must outlive it: pass it as an argument, never keep it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace quib::models {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // converts as std::function does
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* c, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(c))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  void* callable_;
  R (*call_)(void*, Args...);
};

}  // namespace quib::models
