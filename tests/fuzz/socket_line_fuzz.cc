// The service's socket: the input is everything one client sends before it closes its side;
// the server's own connection handler reads it over a socket pair. Every reply is one line
// holding one JSON object.
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "fuzz_support.h"
#include "service_host/pipe_server.h"
#include "store/store.h"
#include "util/json_io.h"

using namespace zyv;
using stream = asio::local::stream_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static store::Store store = [] {
    auto s = store::Store::open((fuzz::scratch() / "root").string());
    fuzz::require(s.has_value());
    return std::move(*s);
  }();
  service::PipeTimings timings;
  timings.max_line = 1024;  // the over-long line's road too, within the input sizes

  static service::ServiceContext context;  // no event log: nothing is recorded
  asio::io_context io;
  stream::socket server(io), client(io);
  asio::local::connect_pair(server, client);
  const std::string request(fuzz::bytes_of(data, size));
  std::string replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await service::handle_pipe_requests(server, store, timings, context);
        asio::error_code ignored;
        server.close(ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
        client.shutdown(stream::socket::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[4096];
        while (true) {
          auto [ec, n] = co_await client.async_read_some(
              asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
          replies.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();

  std::size_t start = 0;
  while (start < replies.size()) {
    const std::size_t end = replies.find('\n', start);
    fuzz::require(end != std::string::npos);  // every reply ends its line
    auto reply =
        util::parse_sorted_json_strict(std::string_view(replies).substr(start, end - start));
    fuzz::require(reply && reply->is_object());
    start = end + 1;
  }
  return 0;
}
