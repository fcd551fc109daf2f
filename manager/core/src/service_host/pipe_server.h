// The service's end of its local socket (the Linux form of its named pipe): the server and the
// replies to the lines of service_protocol/socket.h, as many as the client likes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "service_host/context.h"
#include "service_protocol/socket.h"
#include "store/store.h"
#include "zyv/error.h"
#include "zyv/platform/local_socket.h"

namespace zyv::service {

inline constexpr const char* kBootLog = "service_boot.log";

using Listener = asio::local::stream_protocol::acceptor;
// Makes the listening socket at `path`; a test makes it fail.
using ListenerFactory = std::function<Result<std::unique_ptr<Listener>>(
    const asio::any_io_executor& executor, const std::filesystem::path& path)>;

// The default factory: the folder 0750, a stale socket file replaced (a live one never), the
// socket 0660.
Result<std::unique_ptr<Listener>> make_listener(const asio::any_io_executor& executor,
                                                const std::filesystem::path& path);

struct PipeTimings {
  std::chrono::milliseconds accept_wait{400};    // the loop's turn while nobody connects
  std::chrono::milliseconds create_retry{2000};  // after a failed creation
  std::chrono::milliseconds heartbeat{60000};    // "pipe_alive" at most this often
  std::chrono::milliseconds line_idle{30000};    // a connection without a complete line
  std::size_t max_line = 64 * 1024;              // bytes of one request line
  std::size_t max_connections = 255;
};

struct PipeConfig {
  std::filesystem::path path;  // empty: pipe_path()
  PipeTimings timings;
  ListenerFactory listener_factory;  // empty: make_listener
};

// Creation failures written to service_boot.log: the first five and every sixtieth.
bool should_log_create_failure(std::uint32_t count);

// {"bt","device_id","port","tracker","transport"}.
nlohmann::json p2p_status_reply(const store::Store& store);

// The reply to one trimmed request value (null when the line was not JSON), and the command
// it named ("" when none).
struct Reply {
  nlohmann::json body;
  std::string cmd;
};
Reply build_reply(const nlohmann::json& request, const store::Store& store,
                  std::atomic<bool>& wake);

// Serves the socket until `stop_flag` is seen set, its records in the context's event log and
// its "tick" setting the context's wake flag; every connection holds the context. A client that
// comes while every place is taken gets kPipeBusyReply and is closed at once. The socket file is
// checked on every turn and made again when it was deleted or replaced.
asio::awaitable<void> pipe_server(const store::Store& store,
                                  std::shared_ptr<std::atomic<bool>> stop_flag, PipeConfig config,
                                  ServiceContextPtr context);

// One client's requests until its end of stream (success) or an error.
asio::awaitable<Result<void>> handle_pipe_requests(asio::local::stream_protocol::socket& socket,
                                                   const store::Store& store,
                                                   const PipeTimings& timings,
                                                   ServiceContext& context);

// handle_pipe_requests, then "conn_end" when it failed.
asio::awaitable<void> pipe_connection(asio::local::stream_protocol::socket socket,
                                      store::Store store, PipeTimings timings,
                                      ServiceContextPtr context);

// The client's pid, uid and gid.
Result<platform::PeerCredentials> peer_of(asio::local::stream_protocol::socket& socket);

}  // namespace zyv::service
