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

// Fetches [from, to) of file `i` over a stream of its own on `conn` into `part` (which must
// exist; it is neither created nor truncated). Every chunk is added to `counter` once it is
// written, and stays counted whatever happens later. Nothing beyond `to` is read or written.
// `written`, when given, holds how far the segment's bytes are in the part file (from `from`
// on, stored after each write), for a reader that follows them.
// When `abort` is set (the download gave up on a sibling segment) the request stops at its next
// step without touching the part file again.
asio::awaitable<Result<void>> fetch_range(
    std::shared_ptr<PeerConn> conn, std::uint64_t i, std::uint64_t from, std::uint64_t to,
    std::filesystem::path part, std::shared_ptr<std::atomic<std::uint64_t>> counter,
    FetchTimeouts t = {}, std::shared_ptr<std::atomic<bool>> abort = nullptr,
    std::shared_ptr<std::atomic<std::uint64_t>> written = nullptr);

}  // namespace zyv::varo
