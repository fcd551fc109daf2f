#include "main/fetch_file.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/output.h"
#include "base/runtime.h"
#include "transport/manifest.h"
#include "transport/range_request.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/file_io.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

void FetchShared::add_miss(std::size_t want_index) {
  std::lock_guard<std::mutex> g(miss_mu_);
  miss_list_.push_back(want_index);
}

std::vector<std::size_t> FetchShared::miss_snapshot() const {
  std::lock_guard<std::mutex> g(miss_mu_);
  return miss_list_;
}

void FetchShared::add_uploaded(const Endpoint& source, std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(up_mu_);
  uploader_bytes_[source] += bytes;
}

std::vector<std::pair<Endpoint, std::uint64_t>> FetchShared::uploaded_snapshot() const {
  std::lock_guard<std::mutex> g(up_mu_);
  return {uploader_bytes_.begin(), uploader_bytes_.end()};
}

std::vector<Segment> file_segments(std::uint64_t size) {
  std::uint64_t n = size / (8u << 20);
  n = std::clamp<std::uint64_t>(n, 1, 4);
  std::vector<Segment> out;
  for (std::uint64_t k = 0; k < n; ++k) {
    // The products are taken in 128 bits: a declared size may be anything up to 2^64 - 1.
    __extension__ using u128 = unsigned __int128;
    const auto from = static_cast<std::uint64_t>(u128{k} * size / n);
    const auto to = static_cast<std::uint64_t>(u128{k + 1} * size / n);
    if (from < to) out.push_back({from, to});
  }
  return out;
}

std::filesystem::path part_path_for(const std::filesystem::path& target) {
  return std::filesystem::path(fmt::format("{}.zyvpart", target.string()));
}

namespace {

Error sys_error(int err) { return Error(std::strerror(err)); }

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Creates the part file (or empties the one that is there) and gives it its final length, so
// that every segment writes at fixed offsets.
Result<void> prepare_part(const std::filesystem::path& part, std::uint64_t size) {
  auto fd = platform::create_truncated(part);
  if (!fd) return std::unexpected(sys_error(fd.error().value()));
  if (auto ec = platform::set_length(fd->get(), size))
    return std::unexpected(sys_error(ec.value()));
  if (auto ec = platform::close_checked(*fd)) return std::unexpected(sys_error(ec.value()));
  return {};
}

using Done = asio::experimental::concurrent_channel<void(std::error_code, std::size_t)>;

constexpr std::uint64_t kFollowHashMin = 1u << 20;

// The system's reason when the folder's file system cannot hold a file of `size` bytes at all
// (it refuses the length), else nothing. Leaves the part file, which fetch_file empties again
// before use.
std::optional<std::string> size_refused(const std::filesystem::path& part, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return std::strerror(EFBIG);
  auto fd = platform::create_truncated(part);
  if (!fd) return std::nullopt;  // the attempts report it
  const std::error_code ec = platform::set_length(fd->get(), size);
  if (ec == std::errc::file_too_large || ec == std::errc::invalid_argument)
    return std::strerror(ec.value());
  return std::nullopt;
}

}  // namespace

PrefixHasher::PrefixHasher(std::filesystem::path part, const std::vector<Segment>& segs)
    : segs_(segs), ready_(segs.size()) {
  for (std::size_t k = 0; k < segs_.size(); ++k) ready_[k] = segs_[k].from;
  if (!segs_.empty()) at_ = read_at_ = segs_[0].from;
  thread_ = std::thread([this, part = std::move(part)] {
    auto opened = platform::open_for_reading(part);
    if (!opened) {
      result_ = fail("打开文件失败: " + part.string(), {std::strerror(opened.error().value())});
      return;
    }
    const platform::UniqueFd file = std::move(*opened);
    std::thread reader([this, fd = file.get()] { read_ahead(fd); });
    run(file.get());
    {
      std::lock_guard<std::mutex> g(mu_);
      hashed_ = true;
    }
    reader_cv_.notify_all();
    reader.join();
  });
}

PrefixHasher::~PrefixHasher() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  reader_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& o : held_) recycle_range_buffer(std::move(o.buf));
}

void PrefixHasher::written(std::size_t seg, std::uint64_t pos, std::size_t n, RangeBuffer* buf) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (seg >= ready_.size()) return;
    ready_[seg] = pos + n;
    // Only bytes of the segment being hashed are worth holding; the rest is read back when
    // the hash gets near them, rather than held for it in memory.
    if (buf && *buf && seg == front_ && pos + n > at_ && held_.size() < kHeld)
      held_.push_back(Held{pos, n, std::move(*buf)});
  }
  cv_.notify_one();
  reader_cv_.notify_one();
}

Result<std::string> PrefixHasher::finish() {
  {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
  }
  cv_.notify_all();
  reader_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

std::size_t PrefixHasher::segment_at(std::uint64_t pos) const {
  for (std::size_t k = 0; k < segs_.size(); ++k)
    if (pos >= segs_[k].from && pos < segs_[k].to) return k;
  return segs_.size();
}

void PrefixHasher::run(int fd) {
  Sha256 h;
  std::vector<char> block(kHashBlock);
  for (std::size_t k = 0; k < segs_.size(); ++k) {
    std::unique_lock<std::mutex> g(mu_);
    front_ = k;
    at_ = segs_[k].from;
    drop_before(at_);
    while (at_ < segs_[k].to) {
      cv_.wait(g, [&] {
        return stop_ || done_ || !held_.empty() || !fetched_.empty() || ready_[k] > at_;
      });
      if (stop_) return;
      drop_before(at_);
      const std::uint8_t* from_buf = nullptr;
      std::uint64_t pos = 0;
      std::size_t n = 0;
      RangeBuffer held;
      std::unique_ptr<char[]> fetched;
      if (!held_.empty() && held_.front().pos <= at_) {
        held = std::move(held_.front().buf);
        pos = held_.front().pos;
        n = held_.front().n;
        held_.pop_front();
        from_buf = held.get();
      } else if (!fetched_.empty() && fetched_.front().pos <= at_) {
        fetched = std::move(fetched_.front().buf);
        pos = fetched_.front().pos;
        n = fetched_.front().n;
        fetched_bytes_ -= n;
        fetched_.pop_front();
        from_buf = reinterpret_cast<const std::uint8_t*>(fetched.get());
      }
      if (from_buf) {
        const std::uint64_t skip = at_ - pos;
        g.unlock();
        h.update(from_buf + skip, static_cast<std::size_t>(n - skip));
        if (held) recycle_range_buffer(std::move(held));
        g.lock();
        if (fetched) spare_.push_back(std::move(fetched));
        at_ = pos + n;
        reader_cv_.notify_one();
        continue;
      }
      // From the file itself: up to the next buffer, else up to what is written (after
      // finish() every segment is complete: to its end).
      std::uint64_t until = done_ ? segs_[k].to : ready_[k];
      if (!held_.empty()) until = std::min(until, held_.front().pos);
      if (!fetched_.empty()) until = std::min(until, fetched_.front().pos);
      if (until <= at_) continue;
      const std::uint64_t start = at_;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(until - start, static_cast<std::uint64_t>(block.size())));
      g.unlock();
      const auto read = platform::read_at(fd, block.data(), want, start);
      if (!read) {
        result_ = fail("读取文件失败", {std::strerror(read.error().value())});
        return;
      }
      const std::size_t got = *read;
      if (got == 0) {  // shorter than its length: what sha256_file would have read ends here
        result_ = h.hex_digest();
        return;
      }
      h.update(block.data(), got);
      g.lock();
      at_ = start + got;
      reader_cv_.notify_one();
    }
  }
  result_ = h.hex_digest();
}

void PrefixHasher::read_ahead(int fd) {
  std::unique_lock<std::mutex> g(mu_);
  while (!stop_ && !hashed_) {
    if (read_at_ < at_) read_at_ = at_;  // hashed meanwhile
    const std::size_t k = segment_at(read_at_);
    if (k == segs_.size() || fetched_bytes_ >= kFetchedMax) {
      reader_cv_.wait(g);
      continue;
    }
    // A held buffer has those bytes already.
    bool skipped = false;
    for (const auto& o : held_) {
      if (o.pos <= read_at_ && read_at_ < o.pos + o.n) {
        read_at_ = o.pos + o.n;
        skipped = true;
      }
    }
    if (skipped) continue;
    std::uint64_t until = done_ ? segs_[k].to : ready_[k];
    for (const auto& o : held_)
      if (o.pos > read_at_) until = std::min(until, o.pos);
    if (read_at_ >= until) {  // not written yet
      reader_cv_.wait(g);
      continue;
    }
    const std::uint64_t start = read_at_;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(until - start, static_cast<std::uint64_t>(kHashBlock)));
    std::unique_ptr<char[]> buf;
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    read_at_ = start + want;
    g.unlock();
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kHashBlock);
    const std::size_t got = platform::read_at(fd, buf.get(), want, start).value_or(0);
    g.lock();
    // A failed or short read is the hash's own to meet and report: reading ahead ends.
    if (got == 0) return;
    fetched_.push_back(Fetched{start, got, std::move(buf)});
    fetched_bytes_ += got;
    if (got < want) {
      cv_.notify_one();
      return;
    }
    cv_.notify_one();
  }
}

void PrefixHasher::drop_before(std::uint64_t at) {
  while (!held_.empty() && held_.front().pos + held_.front().n <= at) {
    recycle_range_buffer(std::move(held_.front().buf));
    held_.pop_front();
  }
  while (!fetched_.empty() && fetched_.front().pos + fetched_.front().n <= at) {
    fetched_bytes_ -= fetched_.front().n;
    spare_.push_back(std::move(fetched_.front().buf));
    fetched_.pop_front();
  }
}

asio::awaitable<Result<void>> fetch_file(std::shared_ptr<PeerConn> conn, FileEntry entry,
                                         std::filesystem::path target, std::uint64_t peer_index,
                                         std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                         FetchTimeouts t, std::shared_ptr<PeerConn> second) {
  const std::filesystem::path part = part_path_for(target);
  if (auto r = prepare_part(part, entry.size); !r) co_return r;

  const std::vector<Segment> segs = file_segments(entry.size);
  // Small files are hashed after they arrived: a thread each would cost more than it saves.
  auto hasher = entry.size >= kFollowHashMin ? std::make_shared<PrefixHasher>(part, segs) : nullptr;
  auto writer = lease_writer();
  if (!segs.empty()) {
    auto ex = co_await asio::this_coro::executor;
    // Two lanes of segments, each one segment after the other: lane 0 takes the even ones,
    // lane 1 (over `second` when there is one) the odd ones. The digest takes the file in
    // order, so whatever arrives beside the segment it follows is hashed again from the part
    // file once that one is complete; with all four at once that was three quarters of the
    // file after the last byte had arrived, with two at a time it is the last segment's.
    const std::size_t lanes = std::min<std::size_t>(segs.size(), 2);
    // Results land here in the order the lanes finish; the channel only carries the lane.
    struct Collect {
      std::mutex mu;
      std::vector<std::optional<Result<void>>> results;
    };
    auto collect = std::make_shared<Collect>();
    collect->results.resize(lanes);
    auto done = std::make_shared<Done>(ex, lanes);
    auto abort = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      auto via = lane == 1 && second ? second : conn;
      auto run_lane = [](std::shared_ptr<PeerConn> via, std::size_t lane, std::uint64_t peer_index,
                         std::vector<Segment> segs, std::filesystem::path part,
                         std::shared_ptr<std::atomic<std::uint64_t>> progress, FetchTimeouts t,
                         std::shared_ptr<std::atomic<bool>> abort,
                         std::shared_ptr<WriterLease> writer,
                         std::shared_ptr<PrefixHasher> hasher) -> asio::awaitable<Result<void>> {
        for (std::size_t k = lane; k < segs.size(); k += 2) {
          if (abort->load(std::memory_order_relaxed)) co_return fail("分段已取消");
          auto job = fetch_range(via, peer_index, segs[k].from, segs[k].to, part, progress, t,
                                 abort, RangeSink{writer, hasher, k});
          auto r = co_await std::move(job);
          if (!r) co_return r;
        }
        co_return Result<void>{};
      };
      asio::co_spawn(ex,
                     run_lane(std::move(via), lane, peer_index, segs, part, progress, t, abort,
                              writer, hasher),
                     [collect, done, lane](std::exception_ptr ep, Result<void> r) {
                       {
                         std::lock_guard<std::mutex> g(collect->mu);
                         if (ep) {
                           std::string what = "未知异常";
                           try {
                             std::rethrow_exception(ep);
                           } catch (const std::exception& e) {
                             what = e.what();
                           } catch (...) {
                           }
                           collect->results[lane] = fail(fmt::format("分段任务异常: {}", what));
                         } else {
                           collect->results[lane] = std::move(r);
                         }
                       }
                       done->try_send(std::error_code{}, lane);
                     });
    }
    for (std::size_t got = 0; got < lanes; ++got) {
      auto next = done->async_receive(asio::use_awaitable);
      const std::size_t lane = co_await std::move(next);
      Result<void> r;
      {
        std::lock_guard<std::mutex> g(collect->mu);
        r = std::move(*collect->results[lane]);
      }
      if (!r) {
        abort->store(true, std::memory_order_relaxed);
        hasher.reset();
        // The other lane may still be running; its requests hold their own handles on the
        // part file, so removing it now leaves nothing behind for a later attempt to trip over.
        remove_quietly(part);
        co_return r;
      }
    }
  }

  auto digest_job =
      spawn_blocking([hasher, part] { return hasher ? hasher->finish() : sha256_file(part); });
  auto digest = co_await std::move(digest_job);
  if (!digest) co_return std::unexpected(digest.error());
  if (*digest != entry.sha256) {
    remove_quietly(part);
    co_return fail(fmt::format("{} sha256 校验失败（收到的是坏数据）", entry.path));
  }
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

namespace {

// The worker's second connection to its source: dialled in the background, used once it is
// up, given up for good after the first failed attempt of any file (the retries then go as
// they always did, on the one connection). The dial ends on whatever thread it ends.
class SecondConn {
 public:
  void dialling() {
    std::lock_guard<std::mutex> g(mu_);
    dialling_ = true;
  }
  void arrived(Result<std::shared_ptr<PeerConn>> got) {
    std::shared_ptr<PeerConn> late;
    {
      std::lock_guard<std::mutex> g(mu_);
      dialling_ = false;
      if (got && done_with_) late = std::move(*got);
      if (got && !done_with_) conn_ = std::move(*got);
    }
    if (late) late->close();
  }
  bool pending() {
    std::lock_guard<std::mutex> g(mu_);
    return dialling_ && !done_with_;
  }
  std::shared_ptr<PeerConn> get() {
    std::lock_guard<std::mutex> g(mu_);
    return conn_;
  }
  void drop() {
    std::shared_ptr<PeerConn> c;
    {
      std::lock_guard<std::mutex> g(mu_);
      done_with_ = true;
      c = std::move(conn_);
    }
    if (c) c->close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<PeerConn> conn_;
  bool dialling_ = false, done_with_ = false;
};

}  // namespace

asio::awaitable<void> source_worker(WorkerInput in) {
  const std::string src = format_socket_addr(in.source);
  std::shared_ptr<PeerConn> conn = std::move(in.conn);
  auto ex = co_await asio::this_coro::executor;
  auto second = std::make_shared<SecondConn>();
  const bool any_split = std::any_of(in.assigned.begin(), in.assigned.end(), [&](const auto& a) {
    return a.first < in.files.size() && file_segments(in.files[a.first].size).size() > 1;
  });
  if (in.second && any_split) {
    second->dialling();
    asio::co_spawn(
        ex,
        [second, dial = in.second]() -> asio::awaitable<void> {
          auto job = dial();
          auto got = co_await std::move(job);
          second->arrived(std::move(got));
        },
        asio::detached);
  }
  for (const auto& [want, peer] : in.assigned) {
    const FileEntry entry = in.files[want];
    auto target = resolve_unit_path(in.folder, entry.path);
    if (!target) {
      in.shared->add_miss(want);
      continue;
    }
    const std::filesystem::path tpath = *target;
    if (tpath.has_parent_path()) {
      auto mkdir_job = spawn_blocking([dir = tpath.parent_path()] {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return 0;
      });
      co_await std::move(mkdir_job);
    }
    std::error_code ec;
    if (std::filesystem::exists(tpath, ec)) {
      auto have_job = spawn_blocking([tpath] { return sha256_file(tpath); });
      auto have = co_await std::move(have_job);
      if (have && *have == entry.sha256) {
        log_line(fmt::format("SKIP [{}] {} (已存在且校验通过)", src, entry.path));
        in.shared->progress_bytes->fetch_add(entry.size, std::memory_order_relaxed);
        continue;
      }
    }
    // A length the file system refuses fails every attempt the same way: said once, no
    // request, left to HTTP.
    if (auto why = size_refused(part_path_for(tpath), entry.size)) {
      remove_quietly(part_path_for(tpath));
      log_line(fmt::format("WARN [{}] {} 的大小 {} B 存不下: {}（不请求，转 HTTP）", src,
                           entry.path, entry.size, *why));
      in.shared->add_miss(want);
      continue;
    }
    log_line(fmt::format("FETCH [{}] {} {} B", src, entry.path, entry.size));
    bool delivered = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt >= 2) {
        auto reconnect_job = in.reconnect();
        auto fresh = co_await std::move(reconnect_job);
        if (fresh) {
          if (conn) conn->close();
          conn = std::move(*fresh);
          log_line(fmt::format("RECONNECT [{}] ok (第 {} 次)", src, attempt));
        } else {
          log_line(fmt::format("RECONNECT [{}] 失败: {}", src, fresh.error().full()));
        }
      }
      const bool split = file_segments(entry.size).size() > 1;
      const auto wait_until = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  in.timeouts.second_connection_wait);
      while (split && second->pending() && std::chrono::steady_clock::now() < wait_until) {
        auto pause = sleep_for(std::chrono::milliseconds(2));
        co_await std::move(pause);
      }
      auto file_job = fetch_file(conn, entry, tpath, peer, in.shared->progress_bytes, in.timeouts,
                                 split ? second->get() : nullptr);
      auto r = co_await std::move(file_job);
      if (r) {
        delivered = true;
        break;
      }
      second->drop();
      log_line(fmt::format("RETRY [{}] {} 第 {} 次失败: {}", src, entry.path, attempt,
                           r.error().full()));
      auto pause = sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          in.timeouts.retry_pause * attempt));
      co_await std::move(pause);
    }
    if (delivered) {
      in.shared->add_uploaded(in.source, entry.size);
      log_line(fmt::format("GOT [{}] {} {} B ok", src, entry.path, entry.size));
    } else {
      log_line(fmt::format("MISS [{}] {}（转 HTTP 补）", src, entry.path));
      in.shared->add_miss(want);
    }
  }
  second->drop();
  if (conn) conn->close();
}

}  // namespace zyv::varo
