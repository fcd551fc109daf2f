// The client side of one "file" request: bytes [from, to) of file i of a source, written at the
// same offsets into the download's part file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "transport/range_stream.h"
#include "transport/range_timeouts.h"
#include "zyv/error.h"

namespace zyv::varo {

// The request line: {"t":"file","i":I,"from":F,"to":T} and "\n".
std::string file_request_line(std::uint64_t i, std::uint64_t from, std::uint64_t to);

// A receive buffer of kRangeBuffer bytes.
using RangeBuffer = std::unique_ptr<std::uint8_t[]>;
// Gives a buffer that a WriteFollower kept back to the receive buffers' pool. Any thread.
void recycle_range_buffer(RangeBuffer b);

// Sees the bytes of a download's segments as they land in the part file.
class WriteFollower {
 public:
  virtual ~WriteFollower() = default;
  // Bytes [pos, pos + n) of segment `segment` are in the part file now; they come in order
  // within a segment, one call at a time per segment. `buf` holds them in its first n bytes;
  // the follower may keep it (moving it out, and later handing it to recycle_range_buffer)
  // instead of reading them back from the file.
  virtual void written(std::size_t segment, std::uint64_t pos, std::size_t n, RangeBuffer* buf) = 0;
};

// One of the writer threads, which a download keeps for all its segments: parallel writes into
// one file only queue for its inode lock, while different files keep different threads busy.
// lease_writer() takes the thread that the fewest downloads hold; the lease lasts as long as
// the last request that holds it.
class WriterLease;
std::shared_ptr<WriterLease> lease_writer();

// Where a download's range request writes besides the part file.
struct RangeSink {
  std::shared_ptr<WriterLease> writer;      // null: a lease of the request's own
  std::shared_ptr<WriteFollower> follower;  // may be null
  std::size_t segment = 0;                  // the request's segment, for the follower
};

// Fetches [from, to) of file `i` over a stream of its own on `conn` into `part` (which must
// exist; it is neither created nor truncated). Every chunk is added to `counter` once it is
// written, and stays counted whatever happens later. Nothing beyond `to` is read or written.
// The sink's follower hears of every write.
// When `abort` is set (the download gave up on a sibling segment) the request stops at its next
// step without touching the part file again.
asio::awaitable<Result<void>> fetch_range(
    std::shared_ptr<PeerConn> conn, std::uint64_t i, std::uint64_t from, std::uint64_t to,
    std::filesystem::path part, std::shared_ptr<std::atomic<std::uint64_t>> counter,
    FetchTimeouts t = {}, std::shared_ptr<std::atomic<bool>> abort = nullptr, RangeSink sink = {});

}  // namespace zyv::varo
