/*
 * Picks one verb coroutine from the first argument and hands its result back to main, which turns
 * an error into exit code 1.
 */
#include <asio/this_coro.hpp>

#include "base/output.h"
#include "main/args.h"
#include "main/verbs.h"

namespace zyv::varo {

asio::awaitable<Result<void>> main_task() {
  const auto& list = args();
  const std::string verb = list.size() > 1 ? list[1] : std::string();
  const bool wants_folder = verb == "hash" || verb == "seed" || verb == "fetch";
  if (!wants_folder && verb != "nat" && verb != "selftest") usage_exit();
  // usage_exit must not return: list[2] is read below without another check.
  if (wants_folder && list.size() < 3) usage_exit();

  // Each awaitable is made in its own statement (see spawn_blocking in runtime.h).
  std::string folder = wants_folder ? list[2] : std::string();
  // Only the chosen branch is evaluated, so one coroutine is made and folder is moved at most
  // once.
  asio::awaitable<Result<void>> run = verb == "hash"    ? verb_hash(std::move(folder))
                                      : verb == "seed"  ? verb_seed(std::move(folder))
                                      : verb == "fetch" ? verb_fetch(std::move(folder))
                                      : verb == "nat"   ? verb_nat()
                                                        : verb_selftest();
  co_return co_await std::move(run);
}

}  // namespace zyv::varo
