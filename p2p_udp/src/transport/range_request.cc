#include "transport/range_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

namespace {

Error sys_error(int err) { return Error(std::strerror(err)); }

// Closes the descriptor on every path out of the request.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of [p, p+n) at `off`. Interrupted writes are repeated; a write that makes no
// progress is an error.
Result<void> pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error(errno));
    }
    if (w == 0) return fail("写分片文件没有进展");
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return {};
}

}  // namespace

std::string file_request_line(std::uint64_t i, std::uint64_t from, std::uint64_t to) {
  return fmt::format("{{\"t\":\"file\",\"i\":{},\"from\":{},\"to\":{}}}\n", i, from, to);
}

asio::awaitable<Result<void>> fetch_range(std::shared_ptr<PeerConn> conn, std::uint64_t i,
                                          std::uint64_t from, std::uint64_t to,
                                          std::filesystem::path part,
                                          std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                          FetchTimeouts t, std::shared_ptr<std::atomic<bool>> abort,
                                          std::shared_ptr<std::atomic<std::uint64_t>> written) {
  auto aborted = [&abort] { return abort && abort->load(std::memory_order_relaxed); };
  auto open_job = conn->open_stream(t.stream_open);
  auto opened = co_await std::move(open_job);
  if (!opened) co_return std::unexpected(opened.error());
  if (!*opened) co_return fail("10s 内没能开出新的双向流");
  std::unique_ptr<PeerStream> stream = std::move(*opened);

  const std::string line = file_request_line(i, from, to);
  auto write_job = stream->write_all(line, t.request_write);
  auto wrote = co_await std::move(write_job);
  if (!wrote) co_return std::unexpected(wrote.error());
  if (!*wrote) co_return fail("10s 内没能把请求帧写出去");

  if (aborted()) co_return fail("分段已取消");
  Fd file;
  file.fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
  if (file.fd < 0) co_return std::unexpected(sys_error(errno));

  std::vector<std::uint8_t> buf(kRangeBuffer, 0);
  std::uint64_t pos = from;
  while (pos < to) {
    auto read_job = stream->read_some(buf, t.read_stall);
    auto got = co_await std::move(read_job);
    if (!got) co_return std::unexpected(got.error().context("读流失败"));
    if (aborted()) co_return fail("分段已取消");
    if (got->status == ReadStatus::Timeout) {
      co_return fail(fmt::format("段 {}..{} 停滞 30s（数据面不通）", from, to));
    }
    if (got->status == ReadStatus::End) {
      co_return fail(fmt::format("段 {}..{} 只收到 {} B", from, to, pos - from));
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(got->n, to - pos));
    auto w = pwrite_all(file.fd, buf.data(), k, pos);
    if (!w) co_return std::unexpected(w.error());
    pos += k;
    if (written) written->store(pos, std::memory_order_release);
    counter->fetch_add(k, std::memory_order_relaxed);
  }
  co_return Result<void>{};
}

}  // namespace zyv::varo
