// The asynchronous runtime of one zyv-varo run: a multi-threaded Asio io_context for the tasks
// (coroutines: asio::awaitable) and a separate thread pool for blocking work (file digests,
// libcurl requests, folder creation), which tasks await with spawn_blocking.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "zyv/error.h"

namespace zyv::varo {

class Runtime {
 public:
  // workers 0: one per hardware thread (at least 2). The blocking pool gets its own threads.
  // Fails when the threads cannot be started; the entry point then exits with 101.
  static Result<std::unique_ptr<Runtime>> build(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return *blocking_; }

  // Runs `task` on the runtime's workers and waits for it on the calling thread. An escaping
  // exception becomes an error value.
  template <class T>
  Result<T> block_on(asio::awaitable<Result<T>> task) {
    std::promise<Result<T>> done;
    auto fut = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr ep, Result<T> r) {
      if (ep) {
        done.set_value(fail(describe(ep)));
      } else {
        done.set_value(std::move(r));
      }
    });
    return fut.get();
  }

  // Stops the workers; tasks still running are dropped with the io_context.
  void shutdown();

 private:
  Runtime() = default;
  static Error describe(std::exception_ptr ep);

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// A new single-threaded io_context on a thread of its own, running until the process ends (never
// destroyed, so nothing it holds outlives it). The network side of a seed or a fetch runs there:
// spread over the runtime's many workers, every packet handed between the endpoint and a reader
// cost a thread wake-up, which capped a loopback transfer well below what one thread manages.
asio::any_io_executor start_dedicated_io_thread();

// The runtime that the entry point (or a test) built last; it registers itself in build().
Runtime* current_runtime();

// The blocking pool of current_runtime(), or a process-wide fallback pool when none was built
// (library users and tests that call the asynchronous operations on their own io_context).
asio::thread_pool& blocking_pool();

namespace detail {
struct BlockingInitiation {
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    using R = std::invoke_result_t<F&>;
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
      R r = fn();
      auto ex = work.get_executor();
      asio::dispatch(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  }
};
}  // namespace detail

// Runs f() on the blocking pool and resumes the awaiting task on its own executor with the
// result. f must not throw.
//
// g++ 12 destroys temporaries with non-trivial destructors (a capturing lambda, a std::string
// argument) twice when they are part of a co_await full-expression. Make the awaitable in its
// own statement and await the named value:
//   auto job = spawn_blocking([dir] { return build_manifest(dir, ""); });
//   auto m = co_await std::move(job);
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "return a value (e.g. Result<void>)");
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      detail::BlockingInitiation{}, asio::use_awaitable, std::move(f));
}

// Waits `d` on the awaiting task's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace zyv::varo
