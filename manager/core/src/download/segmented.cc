#include "download/segmented.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalogue/fetch.h"
#include "download/appender.h"
#include "download/context.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/volumes.h"

namespace zyv::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t length_of(const fs::path& p) { return platform::file_length(p).value_or(0); }

// A source whose probe answer gives the file another size than the declared one serves another
// file: its segments would make a part of the declared size that is not that file.
std::optional<AttemptFailure> other_size(const net::Headers& headers, std::uint64_t size) {
  auto whole = content_range_total(headers);
  if (!whole || *whole == size) return std::nullopt;
  return AttemptFailure{size_mismatch_text(size, *whole), false};
}

}  // namespace

std::vector<SegmentRange> segment_plan(std::uint64_t size, std::uint32_t count) {
  std::vector<SegmentRange> out;
  const std::uint64_t seg = size / count;
  for (std::uint32_t j = 0; j < count; ++j) {
    SegmentRange r;
    r.first = j * seg;
    r.last = j + 1 < count ? (j + 1) * seg - 1 : size - 1;
    out.push_back(r);
  }
  return out;
}

fs::path segment_path(const fs::path& part, std::uint32_t j) {
  std::string s = part.string();
  if (s.ends_with("part")) s.resize(s.size() - 4);
  return fs::path(s + fmt::format("seg{}", j));
}

Outcome download_range(const SegmentJob& job) {
  const EngineConfig& cfg = *job.config;
  const std::uint64_t len = job.last - job.first + 1;
  BufferedAppender appender(cfg.worker_write_buffer);
  std::uint32_t idle = 0;
  std::string last_problem;
  auto last_report = Clock::now();

  for (;;) {
    if (job.host->downloads().stopping()) return std::unexpected(stopped_failure());
    std::uint64_t have = length_of(job.segment_file);
    if (have == len) return {};
    if (have > len) {
      std::error_code ec;
      fs::remove(job.segment_file, ec);
      continue;
    }
    if (idle >= cfg.worker_stall_limit) {
      return std::unexpected(AttemptFailure{
          fmt::format("分段 {} 连续 {} 次请求没有进展：{}", job.index, idle, last_problem), false});
    }

    net::Request req;
    req.url = catalogue::request_url(job.source);
    req.headers = download_headers(true);
    req.range_from = job.first + have;
    req.range_to = job.last;
    req.ca_file = cfg.ca_file;
    req.on_progress = keep_fresh(*job.host);

    std::optional<AttemptFailure> status_failure;
    bool open_failed = false;
    appender.reset(nullptr);
    platform::DataFile file;
    std::uint64_t written = 0;  // this request
    const std::uint64_t want = len - have;
    const auto body_start = Clock::now();
    last_report = body_start;

    req.on_headers = [&](long status, const net::Headers& headers) {
      if (status != 206) {
        status_failure = dead_status(status)
                             ? AttemptFailure{fmt::format("HTTP {}", status), true}
                             : AttemptFailure{fmt::format("Range 被拒（HTTP {}）", status), false};
        return false;
      }
      // A range that starts elsewhere than asked is no answer to this request.
      if (auto start = content_range_start(headers); !start || *start != job.first + have) {
        status_failure = AttemptFailure{fmt::format("Range 被拒（HTTP {}）", status), false};
        return false;
      }
      auto opened = platform::DataFile::open(job.segment_file, platform::DataFile::Mode::kAppend);
      if (!opened) {
        open_failed = true;
        last_problem = opened.error().full();
        return false;
      }
      file = std::move(*opened);
      appender.reset(&file);
      return true;
    };
    req.on_data = [&](const char* p, std::size_t n) {
      // Never more than the range, whatever the server sends.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, want - written));
      if (!appender.add(p, take)) return false;
      written += take;
      const std::uint64_t total = job.counter->fetch_add(take) + take;
      auto now = Clock::now();
      if (now - last_report >= cfg.worker_progress_interval) {
        last_report = now;
        progress_update(*job.host, job.label, total, true, job.size, job.file_count, job.attempt);
      }
      return written < want;
    };

    auto resp = job.client->perform(req);
    const bool write_failed = !appender.flush();
    file.close();

    if (status_failure) return std::unexpected(*status_failure);
    // Progress is what reached the file: bytes received but not written (a full disk) are none.
    if (length_of(job.segment_file) > have) {
      idle = 0;
      continue;  // complete, short or broken: the length check decides
    }
    ++idle;
    if (write_failed) {
      last_problem = "写入分段文件失败";
    } else if (!resp) {
      last_problem = resp.error().full();
    } else if (!open_failed) {
      last_problem = "HTTP 206 空响应";
    }
    std::this_thread::sleep_for(short_pause(cfg));
  }
}

namespace {

// 1. Probe: does the source serve ranges, and how fast.
Outcome probe_source(ProgressHost& host, const net::Client& client, const EngineConfig& cfg,
                     const std::string& source, const std::string& label, std::uint64_t size) {
  net::Request req;
  req.url = catalogue::request_url(source);
  req.headers = download_headers(false);
  req.range_from = 0;
  req.range_to = cfg.probe_bytes - 1;
  req.ca_file = cfg.ca_file;
  req.buffer_size = cfg.probe_buffer;
  req.on_progress = keep_fresh(host);
  const auto start = Clock::now();
  std::uint64_t read = 0;
  std::optional<AttemptFailure> failure;
  req.on_headers = [&](long status, const net::Headers& headers) {
    if (dead_status(status)) {
      failure = AttemptFailure{fmt::format("HTTP {}", status), true};
      return false;
    }
    if (status != 206 || content_range_start(headers).value_or(1) != 0) {
      failure = AttemptFailure{fmt::format("源不支持 Range（HTTP {}）", status), false};
      return false;
    }
    failure = other_size(headers, size);
    return !failure;
  };
  req.on_data = [&](const char*, std::size_t n) {
    read += n;
    return Clock::now() - start < cfg.probe_limit;
  };
  auto resp = client.perform(req);
  if (host.downloads().stopping()) return std::unexpected(stopped_failure());
  if (failure) return std::unexpected(*failure);
  if (!resp && read == 0) return std::unexpected(AttemptFailure{resp.error().full(), false});
  if (resp && resp->status != 206 && resp->status != 0) {
    return std::unexpected(
        AttemptFailure{fmt::format("源不支持 Range（HTTP {}）", resp->status), false});
  }
  const double secs =
      std::max(std::chrono::duration<double>(Clock::now() - start).count(), cfg.probe_min_seconds);
  const double bps = static_cast<double>(read) / secs;
  const std::uint64_t speed = bps <= 0        ? 0
                              : bps >= 1.8e19 ? UINT64_MAX
                                              : static_cast<std::uint64_t>(bps);
  auto [record, store] = host.edit_progress([&](records::InstallProgress& p) {
    p.label = fmt::format("{} · {} KB/s → {} 段", label, speed / 1024, cfg.segments);
  });
  write_install_progress(host.downloads(), store, record);
  return {};
}

// 2. One worker per segment that is not complete yet; 3. wait for all, the first failure in
// start order wins.
Outcome run_segment_workers(const std::vector<SegmentRange>& plan, SegmentJob base,
                            const fs::path& part) {
  std::atomic<std::uint64_t> counter{0};
  base.counter = &counter;
  std::vector<SegmentJob> jobs;
  for (std::uint32_t j = 0; j < plan.size(); ++j) {
    fs::path seg = segment_path(part, j);
    if (length_of(seg) == plan[j].length()) continue;
    SegmentJob job = base;
    job.segment_file = seg;
    job.index = j;
    job.first = plan[j].first;
    job.last = plan[j].last;
    jobs.push_back(std::move(job));
  }
  std::vector<Outcome> results(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        try {
          results[i] = download_range(jobs[i]);
        } catch (...) {
          results[i] = std::unexpected(AttemptFailure{"分段线程崩溃", false});
        }
      });
    } catch (const std::exception& e) {
      results[i] =
          std::unexpected(AttemptFailure{fmt::format("启动分段线程失败: {}", e.what()), false});
    }
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Deleting a big file hands its cached pages back to the kernel, which takes a while (longer
// when writeback holds some of them). Two threads share the segment files: measured on a
// throttled 1 GiB download, that halves the wait at little extra CPU, where one thread per
// file costs several times the CPU of one.
void remove_segment_files(const fs::path& part, std::size_t count) {
  constexpr std::size_t kThreads = 2;
  auto remove_every = [&part, count](std::size_t from) {
    std::error_code ec;
    for (std::size_t j = from; j < count; j += kThreads)
      fs::remove(segment_path(part, static_cast<std::uint32_t>(j)), ec);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < kThreads; ++t) {
    try {
      threads.emplace_back(remove_every, t);
    } catch (const std::exception&) {
      remove_every(t);
    }
  }
  remove_every(0);
  for (auto& t : threads) t.join();
}

// 4a. The merge while the workers still download. A thread copies what each segment file
// holds so far into a file without a name yet, at the segment's place, so that after the
// last byte only the tails are left to copy before that file becomes the part file: the
// serial copy of the whole file after the download is gone from the wall time. Until then
// the segment files stay the only record of what is done (a failed attempt or a crash leaves
// them as the merge at the end would, and no part file with holes). The road needs room for
// the file twice over; without it, or when anything on it fails, the merge runs at the end.
class MergeWhileDownloading {
 public:
  MergeWhileDownloading(const fs::path& part, const std::vector<SegmentRange>& plan,
                        const EngineConfig& cfg)
      : part_(part),
        folder_(part.has_parent_path() ? part.parent_path() : fs::path(".")),
        plan_(plan),
        cfg_(cfg),
        copied_(plan.size(), 0),
        segments_(plan.size()) {}
  ~MergeWhileDownloading() { stop(); }
  MergeWhileDownloading(const MergeWhileDownloading&) = delete;
  MergeWhileDownloading& operator=(const MergeWhileDownloading&) = delete;

  // False: this road is not taken.
  bool start(std::uint64_t size) {
    if (!cfg_.merge_while_downloading) return false;
    std::uint64_t missing = 0;
    for (std::uint32_t j = 0; j < plan_.size(); ++j)
      missing += plan_[j].length() - std::min(plan_[j].length(), length_of(segment_path(part_, j)));
    const std::uint64_t free = free_space();
    if (free < cfg_.merge_space_reserve || free - cfg_.merge_space_reserve < missing + size)
      return false;
    auto out = platform::DataFile::create_unnamed(folder_);
    if (!out) return false;
    out_ = std::move(*out);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::exception&) {
      out_.close();
      return false;
    }
    return true;
  }

  // After every worker has succeeded: copies the tails and names the file as the part file,
  // then deletes the segment files. False: nothing was named, the segment files are intact.
  bool finish() {
    stop();
    if (failed_ || !out_.is_open() || !take_up()) return false;
    for (std::uint32_t j = 0; j < plan_.size(); ++j) {
      if (copied_[j] != plan_[j].length()) return false;
    }
    std::error_code ec;
    fs::remove(part_, ec);
    if (!out_.link_as(part_)) return false;
    out_.close();
    remove_segment_files(part_, plan_.size());
    return true;
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, cfg_.merge_interval, [this] { return stop_; })) {
      lk.unlock();
      // Should the volume run short anyway (other writers), the road is left and its file
      // dropped at once: the workers must not run out of room because of it.
      const bool ok = free_space() >= cfg_.merge_space_reserve / 2 && take_up();
      lk.lock();
      if (!ok) {
        out_.close();
        failed_ = true;
        return;
      }
    }
  }

  std::uint64_t free_space() const {
    return cfg_.free_space ? cfg_.free_space(folder_) : platform::disk_free_bytes(folder_);
  }

  // Copies what the segment files gained since the last time. Only this attempt's workers
  // write them, by appending; a file longer than its range is left alone (its worker deletes
  // it and starts afresh), so a file that is copied from is never replaced. That is also why
  // a file stays open from one pass to the next once it fits its range (a pass then costs a
  // look at its size, not a lookup of its name), and is let go when copied through.
  bool take_up() {
    for (std::uint32_t j = 0; j < plan_.size(); ++j) {
      const std::uint64_t len = plan_[j].length();
      if (copied_[j] == len) continue;
      platform::DataFile& seg = segments_[j];
      if (!seg.is_open()) {
        auto opened =
            platform::DataFile::open(segment_path(part_, j), platform::DataFile::Mode::kRead);
        if (!opened) continue;  // not begun yet
        seg = std::move(*opened);
      }
      auto have = seg.size();
      if (!have || *have < copied_[j]) return false;
      if (*have > len) {
        seg.close();  // to be replaced: the next pass opens the new one
        continue;
      }
      if (*have == copied_[j]) continue;
      if (!out_.copy_range(seg, copied_[j], *have - copied_[j], plan_[j].first + copied_[j]))
        return false;
      copied_[j] = *have;
      if (copied_[j] == len) seg.close();
    }
    return true;
  }

  const fs::path part_;
  const fs::path folder_;
  const std::vector<SegmentRange>& plan_;
  const EngineConfig& cfg_;
  std::vector<std::uint64_t> copied_;         // leading bytes of each segment already in out_
  std::vector<platform::DataFile> segments_;  // open while being copied from
  platform::DataFile out_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool failed_ = false;  // written by the thread before it ends, read after the join
};

// 4. Merge. Segment 0 becomes the part file; the others are appended in order (a clone where
// the file system shares blocks, else an in-kernel copy). One after the other: copies into
// one file from several threads wait on its lock and cost several times the CPU.
Outcome merge_segments(const fs::path& part, std::size_t count) {
  std::error_code ec;
  fs::remove(part, ec);
  fs::rename(segment_path(part, 0), part, ec);
  if (ec)
    return std::unexpected(AttemptFailure{fmt::format("合并分段失败: {}", ec.message()), false});
  auto out = platform::DataFile::open(part, platform::DataFile::Mode::kWriteAtEnd);
  if (!out) return std::unexpected(AttemptFailure{out.error().full(), false});
  for (std::uint32_t j = 1; j < count; ++j) {
    fs::path seg = segment_path(part, j);
    if (auto r = out->append_file(seg); !r)
      return std::unexpected(AttemptFailure{r.error().full(), false});
    fs::remove(seg, ec);
  }
  out->close();
  return {};
}

}  // namespace

Outcome download_segmented(ProgressHost& host, const net::Client& client, const EngineConfig& cfg,
                           const std::string& source, const fs::path& part,
                           const std::string& label, std::uint64_t size, std::uint64_t file_index,
                           std::uint64_t file_count, std::uint32_t attempt) {
  // 1. Probe.
  if (auto probed = probe_source(host, client, cfg, source, label, size); !probed) return probed;

  // 2. and 3. Workers.
  const auto plan = segment_plan(size, cfg.segments);
  SegmentJob base;
  base.source = source;
  base.label = label;
  base.host = &host;
  base.client = &client;
  base.size = size;
  base.file_index = file_index;
  base.file_count = file_count;
  base.attempt = attempt;
  base.config = &cfg;
  MergeWhileDownloading early(part, plan, cfg);
  early.start(size);
  if (auto done = run_segment_workers(plan, std::move(base), part); !done) return done;

  // 4. Merge.
  if (early.finish()) return {};
  return merge_segments(part, plan.size());
}

}  // namespace zyv::download
