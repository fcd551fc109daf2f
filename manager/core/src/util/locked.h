// A caller's record handed out under the caller's lock, the way the install and the manager
// update reach what their caller owns without knowing how it is kept.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zyv::util {

// Runs the function it is given with the caller's record, under the caller's lock.
template <class Record>
using Locked = std::function<void(const std::function<void(Record&)>&)>;

// Runs `f` with the record `locked` hands out; returns what `f` returns.
template <class Record, class F>
auto with_locked(const Locked<Record>& locked, F&& f) -> std::invoke_result_t<F&, Record&> {
  using R = std::invoke_result_t<F&, Record&>;
  if constexpr (std::is_void_v<R>) {
    locked([&](Record& r) { f(r); });
  } else {
    std::optional<R> out;
    locked([&](Record& r) { out.emplace(f(r)); });
    return std::move(*out);
  }
}

}  // namespace zyv::util
