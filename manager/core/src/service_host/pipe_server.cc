#include "service_host/pipe_server.h"

#include <ctime>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log/event_log.h"
#include "log/redact.h"
#include "util/clock.h"
#include "util/crash_log.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/proc_table.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::service {
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kEventTextChars = 200;

// Socket events carry what clients sent: every text is made valid UTF-8 and cut to 200
// characters, so no client grows the log faster than it writes and none can make the record
// fail. Never throws: it is called from the connection tasks' last resort too.
void svc_event(const ServiceContext& context, std::string_view name, Json fields) noexcept {
  try {
    const auto& log = context.event_log;
    if (!log) return;
    for (auto& [key, value] : fields.items()) {
      if (value.is_string()) {
        value = log::truncate_chars(util::utf8_lossy(value.get_ref<const std::string&>()),
                                    kEventTextChars);
      }
    }
    log->event("svc", name, fields, "debug");
  } catch (...) {
  }
}

// Holds one place among the server's live connections until the connection's task ends (or is
// dropped unrun with the runtime).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {
    live_->fetch_add(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (live_) live_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

asio::awaitable<void> counted_connection(stream::socket socket, store::Store store,
                                         PipeTimings timings, ServiceContextPtr context,
                                         ConnectionSlot slot) {
  (void)slot;
  co_await pipe_connection(std::move(socket), std::move(store), timings, std::move(context));
}

std::string pipe_error_text(const asio::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The one line a client gets when every place is taken, written without waiting (a new
// connection's buffer always takes it), then the connection is closed.
template <class Socket>
void refuse_busy(Socket& socket) {
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  const std::string line = std::string(kPipeBusyReply) + "\n";
  socket.write_some(asio::buffer(line), ignored);
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

bool should_log_create_failure(std::uint32_t count) { return count < 6 || count % 60 == 0; }

Result<std::unique_ptr<Listener>> make_listener(const asio::any_io_executor& executor,
                                                const fs::path& path) {
  if (auto r = platform::prepare_private_dir(path.parent_path(), 0750); !r) {
    // What stands in the way, so that the boot log tells the user what to do.
    std::string why = platform::socket_dir_problem(path.parent_path(), platform::process_uid());
    if (why.empty()) return std::unexpected(r.error());
    return fail(why + "：请用管理员权限重新安装服务", {r.error().full()});
  }
  auto state = platform::clear_stale_socket(path);
  if (!state) return std::unexpected(state.error());
  if (*state == platform::SocketPathState::live) {
    return fail("另一个服务实例正在使用该管道 " + path.string());
  }
  if (*state == platform::SocketPathState::not_socket) {
    return fail("管道路径已被其他文件占用 " + path.string());
  }
  auto listener = std::make_unique<Listener>(executor);
  asio::error_code ec;
  listener->open(stream(), ec);
  if (!ec) listener->bind(stream::endpoint(path.string()), ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(pipe_error_text(ec));
  if (auto r = platform::set_socket_mode(path, 0660); !r) return std::unexpected(r.error());
  return listener;
}

nlohmann::json p2p_status_reply(const store::Store& store) {
  nlohmann::json j = nlohmann::json::object();
  j["device_id"] = store.device_id;
  j["tracker"] = store.config_str("udp.tracker", store::kDefaultTracker);
  j["port"] = store.config_str("udp.port", store::kDefaultUdpPort);
  j["transport"] = "udp-quic";
  j["bt"] = "removed";
  return j;
}

Reply build_reply(const nlohmann::json& request, const store::Store& store,
                  std::atomic<bool>& wake) {
  std::string cmd = request_command(request);
  auto ts = util::rfc3339_local(std::chrono::system_clock::now());
  nlohmann::json body;
  if (cmd == "status" || cmd == "p2p.status") {
    body = p2p_status_reply(store);
    body["ok"] = true;
    body["svc"] = kServiceName;
    body["pid"] = platform::process_id();
    body["runtime"] = store.root.string();
    body["ts"] = ts;
  } else if (cmd == "ping") {
    body = {{"ok", true}, {"svc", kServiceName}, {"pid", platform::process_id()}, {"ts", ts}};
  } else if (cmd == "tick") {
    wake.store(true, std::memory_order_release);
    body = {{"ok", true}, {"svc", kServiceName}, {"kicked", true}, {"ts", ts}};
  } else {
    body = {{"ok", false},
            {"err", "unknown_cmd: " + cmd},
            {"cmds", {"ping", "status", "p2p.status", "tick"}}};
  }
  return {std::move(body), std::move(cmd)};
}

Result<platform::PeerCredentials> peer_of(stream::socket& socket) {
  return platform::peer_credentials(socket.native_handle());
}

asio::awaitable<Result<void>> handle_pipe_requests(stream::socket& socket,
                                                   const store::Store& store,
                                                   const PipeTimings& timings,
                                                   ServiceContext& context) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  const auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(timings.line_idle).count();
  std::string buffer;
  bool at_end = false;
  for (;;) {
    // A client that keeps the connection without finishing a line loses it.
    deadline.expires_after(timings.line_idle);
    auto first =
        co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, timings.max_line + 1),
                                         '\n', tuple_awaitable) ||
                  deadline.async_wait(tuple_awaitable));
    if (first.index() == 1) {
      co_return fail(fmt::format("{} 秒内没有收到完整的请求行，连接已关闭", idle_s));
    }
    auto [ec, n] = std::get<0>(first);
    std::string line;
    if (ec == asio::error::eof) {
      if (buffer.empty()) co_return Result<void>{};
      // The last line may end with the stream; it is answered, and nothing more can come.
      line = std::exchange(buffer, {});
      at_end = true;
    } else if (ec == asio::error::not_found) {
      co_return fail(fmt::format("请求行超过 {} 字节上限，连接已关闭", timings.max_line));
    } else if (ec) {
      co_return fail("读取请求失败", {pipe_error_text(ec)});
    } else {
      line = buffer.substr(0, n);
      buffer.erase(0, n);
    }
    if (!platform::is_valid_utf8(line))
      co_return fail("读取请求失败", {"请求不是有效的 UTF-8 文本"});

    auto started = Clock::now();
    std::string trimmed = platform::trim_unicode(line);
    nlohmann::json request;  // null
    try {
      // The parser would skip a byte-order mark; a request carrying one is not JSON.
      if (trimmed.starts_with("\xEF\xBB\xBF")) {
        throw std::invalid_argument("unexpected byte-order mark at line 1, column 1");
      }
      if (!util::json_depth_within_limit(trimmed)) {
        throw std::invalid_argument(std::string(util::kJsonTooDeep));
      }
      request = nlohmann::json::parse(trimmed);
    } catch (const std::exception& e) {
      svc_event(context, "pipe_bad_json",
                {{"err", e.what()}, {"raw", log::truncate_chars(trimmed, 200)}});
      request = nullptr;
    }
    auto reply = build_reply(request, store, context.wake);
    if (reply.cmd != "ping") {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      auto err = reply.body.find("err");
      svc_event(context, "pipe_cmd",
                {{"cmd", reply.cmd},
                 {"ok", reply.body.value("ok", false)},
                 {"ms", ms.count()},
                 {"err", err != reply.body.end() ? err->get<std::string>() : ""}});
    }
    std::string out =
        reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    deadline.expires_after(timings.line_idle);
    auto sent = co_await (asio::async_write(socket, asio::buffer(out), tuple_awaitable) ||
                          deadline.async_wait(tuple_awaitable));
    if (sent.index() == 1) co_return fail("写回复超时，连接已关闭");
    auto [wec, written] = std::get<0>(sent);
    if (wec) co_return fail("写回复失败", {pipe_error_text(wec)});
    if (written != out.size()) co_return fail("写回复失败", {"写入了零字节"});
    if (at_end) co_return Result<void>{};
  }
}

asio::awaitable<void> pipe_connection(stream::socket socket, store::Store store,
                                      PipeTimings timings, ServiceContextPtr context) {
  // Whatever the serving throws ends this connection alone, logged; nothing leaves the task.
  try {
    auto r = co_await handle_pipe_requests(socket, store, timings, *context);
    if (!r) svc_event(*context, "conn_end", {{"err", r.error().full()}});
  } catch (const std::exception& e) {
    svc_event(*context, "conn_end", {{"err", fmt::format("连接处理异常：{}", e.what())}});
  } catch (...) {
    svc_event(*context, "conn_end", {{"err", "连接处理异常"}});
  }
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> pipe_server(const store::Store& store,
                                  std::shared_ptr<std::atomic<bool>> stop_flag, PipeConfig config,
                                  ServiceContextPtr context) {
  auto executor = co_await asio::this_coro::executor;
  // The server loop runs on a strand; connections get strands of their own on the same
  // runtime, not nested in the loop's.
  asio::any_io_executor io = executor;
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    io = strand->get_inner_executor();
  }
  const fs::path path = config.path.empty() ? pipe_path() : config.path;
  const auto& t = config.timings;
  ListenerFactory factory = config.listener_factory ? config.listener_factory : make_listener;
  std::uint32_t failures = 0;
  auto last_heartbeat = Clock::now();
  std::unique_ptr<Listener> listener;
  std::optional<platform::FileId> socket_file;  // what the listener's path named when made
  asio::steady_timer timer(executor);
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  auto count_failure = [&](const Error& why) {
    if (failures < UINT32_MAX) ++failures;
    if (should_log_create_failure(failures)) {
      util::crash_log_line(kBootLog, fmt::format("建管道失败 第{}次 {}（pipe={}）", failures,
                                                 why.full(), path.string()));
    }
  };

  for (;;) {
    if (stop_flag->load()) break;
    // A socket file that was deleted or replaced leaves the listener unreachable: made anew
    // on the loop's turn.
    if (listener && socket_file && platform::file_id(path) != socket_file) listener.reset();
    if (!listener) {
      auto made = factory(executor, path);
      if (!made) {
        count_failure(made.error());
        timer.expires_after(t.create_retry);
        co_await timer.async_wait(tuple_awaitable);
        continue;
      }
      listener = std::move(*made);
      socket_file = platform::file_id(path);
    }
    if (failures != 0 && live->load() < t.max_connections) {
      util::crash_log_line(kBootLog, fmt::format("建管道恢复正常（此前失败 {} 次）", failures));
      failures = 0;
    }
    if (Clock::now() - last_heartbeat >= t.heartbeat) {
      last_heartbeat = Clock::now();
      svc_event(*context, "pipe_alive", {{"pipe_fail", failures}});
    }

    // Wait for a client for at most the turn's time. Each connection gets a strand of its own
    // on the runtime, so connections run in parallel on both workers.
    timer.expires_after(t.accept_wait);
    auto got = co_await (listener->async_accept(asio::make_strand(io), tuple_awaitable) ||
                         timer.async_wait(tuple_awaitable));
    if (got.index() == 1) continue;
    auto [ec, socket] = std::move(std::get<0>(got));
    if (!ec) {
      if (live->load() >= t.max_connections) {
        // Every place is taken: the client learns it at once instead of waiting in the queue,
        // and it counts as a pipe instance that could not be made.
        count_failure(Error(fmt::format("所有管道实例都在使用中（{} 个连接）", t.max_connections)));
        refuse_busy(socket);
        continue;
      }
      auto conn_executor = socket.get_executor();
      asio::co_spawn(
          conn_executor,
          counted_connection(std::move(socket), store.clone(), t, context, ConnectionSlot(live)),
          asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted) continue;
    util::crash_log_line(kBootLog, fmt::format("等管道连接失败：{}", pipe_error_text(ec)));
    listener.reset();
  }
  if (listener) {
    asio::error_code ignored;
    listener->close(ignored);
  }
}

}  // namespace zyv::service
