// Template part of range_quic.h.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>

namespace zyv::varo {

namespace detail {
// Two hops: fn runs on the strand, then a second post takes its result to the executor associated
// with the handler. The result is held in between, so fn has to return a movable value; a void fn
// does not compile.
struct OnStrandInitiation {
  template <class Handler, class Strand, class F>
  void operator()(Handler handler, Strand strand, F fn) const {
    using R = std::invoke_result_t<F&>;
    // Keeps the awaiting side's executor counted as busy while fn is still queued on the strand;
    // without it that run loop could find no work and return before the result arrives.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(strand, [fn = std::move(fn), handler = std::move(handler),
                        work = std::move(work)]() mutable {
      R r = fn();
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  }
};
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_executor(asio::any_io_executor ex, F fn) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      detail::OnStrandInitiation{}, asio::use_awaitable, std::move(ex), std::move(fn));
}

}  // namespace zyv::varo
