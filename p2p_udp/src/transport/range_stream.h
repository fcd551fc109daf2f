// What the fetching side needs of a connection to a source: open a bidirectional stream, write
// a request, read the reply with a time limit per read, drop the stream. The QUIC connection
// provides it (range_quic.h); tests put an in-memory source behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zyv/error.h"

namespace zyv::varo {

enum class ReadStatus {
  Data,     // n > 0 bytes were copied into the buffer
  End,      // the server ended its side; no more bytes will come
  Timeout,  // nothing arrived within the limit
};

struct ReadOutcome {
  ReadStatus status = ReadStatus::End;
  std::size_t n = 0;
};

// One bidirectional stream of a request. Dropping it ends the sending side and tells the server
// that nothing more will be read.
class PeerStream {
 public:
  virtual ~PeerStream() = default;
  // Writes every byte; true when done within `limit`, false when the limit ran out. An error is
  // the stream's own (reset by the server, connection lost).
  virtual asio::awaitable<Result<bool>> write_all(std::string_view data,
                                                  std::chrono::nanoseconds limit) = 0;
  // Reads whatever has arrived, up to buf.size() bytes, waiting at most `limit`.
  virtual asio::awaitable<Result<ReadOutcome>> read_some(std::span<std::uint8_t> buf,
                                                         std::chrono::nanoseconds limit) = 0;
  // The same for a reader that hands each filled buffer on (to a writer thread): the stream may
  // give back in `buf` another buffer of the same `size` that holds the bytes and keep the one
  // given, so that bytes arriving between two reads land in a buffer of its own and are not
  // copied again. `size` is the same on every call, and a stream is read either this way or
  // by read_some.
  virtual asio::awaitable<Result<ReadOutcome>> read_owned(std::unique_ptr<std::uint8_t[]>& buf,
                                                          std::size_t size,
                                                          std::chrono::nanoseconds limit) {
    return read_some(std::span<std::uint8_t>(buf.get(), size), limit);
  }
};

// A connected source. Shared by the range requests of one download.
class PeerConn {
 public:
  virtual ~PeerConn() = default;
  // Opens a new bidirectional stream, waiting while the server's limit on open streams is
  // reached. nullptr when none could be opened within `limit`; the connection's error when it
  // is closed or lost.
  virtual asio::awaitable<Result<std::unique_ptr<PeerStream>>> open_stream(
      std::chrono::nanoseconds limit) = 0;
  // Closes the connection (application code 0); further requests fail at once.
  virtual void close() = 0;
  // Where the connection's own work runs, so that its requests can run there too instead of
  // waking another thread for every call; null when it does not matter.
  virtual asio::any_io_executor executor() const { return {}; }
};

}  // namespace zyv::varo
