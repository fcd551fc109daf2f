#include "transport/range_request.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "zyv/platform/fd_io.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

namespace {

Error sys_error(int err) { return Error(std::strerror(err)); }

// Writes all of [p, p+n) at `off`. Interrupted writes are repeated; a write that makes no
// progress is an error.
Result<void> pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    const auto w = platform::write_some_at(fd, p, n, off);
    if (!w) return std::unexpected(sys_error(w.error().value()));
    if (*w == 0) return fail("写分片文件没有进展");
    p += *w;
    n -= *w;
    off += *w;
  }
  return {};
}

using Buffer = RangeBuffer;

// Receive buffers outlive their request: a fresh 512 KiB buffer per request cost an mmap and a
// page fault per page, which a run of small files paid once per file.
class BufferPool {
 public:
  Buffer take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Buffer(new std::uint8_t[kRangeBuffer]);
  }
  void give(Buffer b) {
    if (!b) return;
    std::lock_guard<std::mutex> g(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 64;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

BufferPool& buffers() {
  static auto* pool = new BufferPool;  // lives until the process ends, like the writer thread
  return *pool;
}

// The part-file writes of large segments run on writer threads of their own, so that the
// network thread only receives: a 512 KiB pwrite into the page cache took as long as receiving
// it. One writer did not keep up with four sources (the copy into the page cache ran at about
// the network's rate), so there are a few; the segments of one file keep to one of them
// (WriterLease), which keeps each segment's writes in order (the digest follows them) and
// keeps two threads from queueing for one inode's lock (a tenth of a fetch's samples went to
// spinning on it when each segment had a thread).
constexpr std::size_t kWriters = 4;

struct Writers {
  std::vector<asio::any_io_executor> threads;
  std::mutex mu;
  std::vector<std::size_t> holders;  // leases per thread; mu
};

Writers& writers() {
  static auto* w = [] {
    auto* p = new Writers;  // lives until the process ends, like its threads
    for (std::size_t k = 0; k < kWriters; ++k) p->threads.push_back(start_dedicated_io_thread());
    p->holders.assign(kWriters, 0);
    return p;
  }();
  return *w;
}

}  // namespace

class WriterLease {
 public:
  explicit WriterLease(std::size_t k) : k_(k) {}
  ~WriterLease() {
    Writers& w = writers();
    std::lock_guard<std::mutex> g(w.mu);
    --w.holders[k_];
  }
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  const asio::any_io_executor& executor() const { return writers().threads[k_]; }

 private:
  std::size_t k_;
};

std::shared_ptr<WriterLease> lease_writer() {
  Writers& w = writers();
  std::lock_guard<std::mutex> g(w.mu);
  std::size_t best = 0;
  for (std::size_t k = 1; k < w.holders.size(); ++k)
    if (w.holders[k] < w.holders[best]) best = k;
  ++w.holders[best];
  return std::make_shared<WriterLease>(best);
}

void recycle_range_buffer(RangeBuffer b) { buffers().give(std::move(b)); }

namespace {

// Buffers of one request handed to the writer and not yet written. Bounded, so that a writer
// slower than the network stops the reads, and with them the stream's flow-control credit.
constexpr std::size_t kWritesInFlight = 4;
// A segment that fits in one buffer is written on the spot: the hand-over would cost more than
// the write.
constexpr std::uint64_t kWriterMin = kRangeBuffer;

using Tokens = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// What the writer shares with the request of one segment.
struct Sink {
  Sink(asio::any_io_executor ex, RangeSink s)
      : lease(s.writer ? std::move(s.writer) : lease_writer()),
        follower(std::move(s.follower)),
        segment(s.segment),
        done(std::move(ex), kWritesInFlight) {}
  std::shared_ptr<WriterLease> lease;  // the segment's writer thread
  std::shared_ptr<WriteFollower> follower;
  std::size_t segment;
  // Closed on every path out of the request.
  platform::UniqueFd file{-1};
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  std::shared_ptr<std::atomic<bool>> abort;
  Tokens done;  // one token per finished write
  std::mutex mu;
  std::optional<Error> error;  // the first failed write; later ones are skipped
};

// After a write of [pos, pos + k) from `buf`: counted, and the follower hears of it.
void note_written(Sink& sink, Buffer& buf, std::size_t k, std::uint64_t pos) {
  if (sink.follower) sink.follower->written(sink.segment, pos, k, &buf);
  sink.counter->fetch_add(k, std::memory_order_relaxed);
}

void write_on_writer(std::shared_ptr<Sink> sink, Buffer buf, std::size_t k, std::uint64_t pos) {
  const asio::any_io_executor& writer = sink->lease->executor();
  asio::post(writer, [sink = std::move(sink), buf = std::move(buf), k, pos]() mutable {
    bool skip = sink->abort && sink->abort->load(std::memory_order_relaxed);
    if (!skip) {
      std::lock_guard<std::mutex> g(sink->mu);
      skip = sink->error.has_value();
    }
    if (!skip) {
      auto w = pwrite_all(sink->file.get(), buf.get(), k, pos);
      if (w) {
        note_written(*sink, buf, k, pos);
      } else {
        std::lock_guard<std::mutex> g(sink->mu);
        sink->error = w.error();
      }
    }
    buffers().give(std::move(buf));
    sink->done.try_send(std::error_code{}, 0);
  });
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
                                          RangeSink rsink) {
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
  auto sink = std::make_shared<Sink>(co_await asio::this_coro::executor, std::move(rsink));
  auto part_file = platform::open_for_writing(part);
  if (!part_file) co_return std::unexpected(sys_error(part_file.error().value()));
  sink->file = std::move(*part_file);
  sink->counter = counter;
  sink->abort = abort;
  const bool on_writer = to - from > kWriterMin;

  // A write error ends the request as it did when the writes were done here: it is reported
  // before whatever the reads brought after the failed write, so every way out first waits
  // for the writes still in flight.
  std::size_t in_flight = 0;
  struct Lend {  // gives the buffer back on every way out
    Buffer b;
    ~Lend() { buffers().give(std::move(b)); }
  } buf{buffers().take()};

  std::uint64_t pos = from;
  std::optional<Result<void>> out;
  while (pos < to) {
    // Buffers that go to the writer may be swapped for the stream's own, which saves a copy.
    auto read_job =
        on_writer
            ? stream->read_owned(buf.b, kRangeBuffer, t.read_stall)
            : stream->read_some(std::span<std::uint8_t>(buf.b.get(), kRangeBuffer), t.read_stall);
    auto got = co_await std::move(read_job);
    if (!got) {
      out = std::unexpected(got.error().context("读流失败"));
    } else if (aborted()) {
      out = fail("分段已取消");
    } else if (got->status == ReadStatus::Timeout) {
      out = fail(fmt::format("段 {}..{} 停滞 30s（数据面不通）", from, to));
    } else if (got->status == ReadStatus::End) {
      out = fail(fmt::format("段 {}..{} 只收到 {} B", from, to, pos - from));
    }
    if (out) break;
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(got->n, to - pos));
    if (!on_writer) {
      auto w = pwrite_all(sink->file.get(), buf.b.get(), k, pos);
      if (!w) co_return std::unexpected(w.error());
      note_written(*sink, buf.b, k, pos);
      if (!buf.b) buf.b = buffers().take();  // the follower kept it
      pos += k;
      continue;
    }
    if (in_flight == kWritesInFlight) {
      auto tok = sink->done.async_receive(asio::use_awaitable);
      co_await std::move(tok);
      --in_flight;
    }
    {
      std::lock_guard<std::mutex> g(sink->mu);
      if (sink->error) break;
    }
    write_on_writer(sink, std::move(buf.b), k, pos);
    ++in_flight;
    buf.b = buffers().take();
    pos += k;
  }
  while (in_flight > 0) {
    auto tok = sink->done.async_receive(asio::use_awaitable);
    co_await std::move(tok);
    --in_flight;
  }
  {
    std::lock_guard<std::mutex> g(sink->mu);
    if (sink->error) co_return std::unexpected(*sink->error);
  }
  if (out) co_return std::move(*out);
  co_return Result<void>{};
}

}  // namespace zyv::varo
