#include "base/runtime.h"

#include <atomic>
#include <memory>
#include <system_error>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

namespace zyv::varo {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::build(unsigned workers) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    rt->guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        rt->io_.get_executor());
    rt->blocking_ = std::make_unique<asio::thread_pool>(std::max(4u, workers));
    for (unsigned i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
  } catch (const std::exception& e) {
    rt->shutdown();
    return fail(e.what());
  }
  g_current.store(rt.get());
  return rt;
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

Error Runtime::describe(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return Error(std::string("内部错误: ") + e.what());
  } catch (...) {
    return Error("内部错误");
  }
}

Runtime* current_runtime() { return g_current.load(); }

asio::thread_pool& blocking_pool() {
  if (Runtime* rt = current_runtime()) return rt->blocking();
  static asio::thread_pool fallback(4);
  return fallback;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::any_io_executor start_dedicated_io_thread() {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
    // The context makes its reactor (and with it its descriptors) at its first timer: made
    // here, a failure is met where it can be answered rather than inside a later handler.
    { asio::steady_timer first(*io); }
    // Detached with a context that is never destroyed: the executor is handed out to endpoints
    // whose last handlers may run until the process ends.
    std::thread([ctx = io.get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
  } catch (const std::system_error&) {
    // Out of descriptors or threads: the work goes to the runtime's workers, one handler at a
    // time as on a thread of its own, and the step that needs the next descriptor fails with
    // its own error instead of the process ending here.
    if (Runtime* rt = current_runtime()) return asio::make_strand(rt->io());
    throw;
  }
  return io.release()->get_executor();
}

}  // namespace zyv::varo
