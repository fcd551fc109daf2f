/*
 * Serves stored and generated files over HTTP or HTTPS and can spoil its answers on request, so
 * that downloaders can be tested against wrong, slow and broken transfers. For a request, the
 * handler looks up the file, parses the range, uses up the matching faults and logs the request
 * under one mutex; it then answers at once or leaves a provider to stream the body piece by piece.
 * The provider runs after the handler has returned, so it owns copies of what it needs and updates
 * the log entry as bytes go out. stop() raises a flag that also ends sleeps in progress.
 */
#include "doubles/mirror/mirror.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zyv::doubles {

namespace {

// The largest piece passed to the socket in one write; the generated block is sized from it.
constexpr std::size_t kChunk = 256 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "bytes=a-b", "bytes=a-", "bytes=-n"; false when unparsable.
bool parse_range(const std::string& v, std::uint64_t size, std::uint64_t& from, std::uint64_t& to,
                 bool& satisfiable) {
  // False makes the handler ignore the header and send the whole file, as for several ranges in
  // one header. True with satisfiable false leads to a 416 instead.
  if (!v.starts_with("bytes=")) return false;
  std::string r = v.substr(6);
  if (r.find(',') != std::string::npos) return false;
  auto dash = r.find('-');
  if (dash == std::string::npos) return false;
  std::string a = r.substr(0, dash), b = r.substr(dash + 1);
  satisfiable = true;
  try {
    if (a.empty()) {
      if (b.empty()) return false;
      std::uint64_t n = std::stoull(b);
      if (n == 0 || size == 0) {
        satisfiable = false;
        return true;
      }
      // A suffix asks for the last n bytes: for size 1000, "bytes=-200" gives 800 to 999, and
      // "bytes=-5000" gives the whole file.
      from = n >= size ? 0 : size - n;
      to = size - 1;
      return true;
    }
    from = std::stoull(a);
    // An end past the file is pulled back: for size 1000, "bytes=900-5000" gives 900 to 999. With
    // size 0 the subtraction wraps around, but the check below then finds from >= size and marks
    // the range unsatisfiable.
    to = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(b), size - 1);
  } catch (...) {
    return false;
  }
  if (from >= size || from > to) satisfiable = false;
  return true;
}

// Debian's cpp-httplib is built with a listen backlog of 5: sixteen segment workers that
// connect at once overflow it, and the dropped SYNs come back only after a second. Listening
// again on the same socket raises the backlog.
void widen_backlog(int port) {
  // The library's socket is found by going through the process's open descriptors and picking the
  // listening IPv4 one bound to this port.
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // Fails for descriptors that are not sockets, which skips files and the directory handle
    // itself.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 ||
        addr.sin_family != AF_INET)
      continue;
    if (ntohs(addr.sin_port) == port) ::listen(fd, 512);
  }
  closedir(d);
}

}  // namespace

// State shared by the public methods and the server's workers. Apart from the constant block and
// the atomic flag, it is accessed under mu.
struct MirrorServer::Impl {
  struct FaultSlot {
    MirrorFault fault;
  };
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::string>> files;
  std::map<std::string, std::uint64_t> generated;  // path -> size
  // What generated files are made of: byte n is block[n % kChunk], so that any run of up to
  // kChunk bytes is one piece of it.
  const std::string block = pattern_bytes(2 * kChunk, 99);
  std::map<std::string, std::vector<FaultSlot>> faults;
  std::vector<MirrorRequest> log;
  std::uint64_t throttle = 0;
  std::atomic<bool> stopping{false};

  // The faults that apply to this request, merged; consumes their counts.
  MirrorFault take_fault(const std::string& path, std::optional<std::uint64_t> range_from) {
    // Must be called with mu held, since it changes the counts. Later slots override earlier ones
    // in single values, flags add up, and corrupt offsets are joined.
    MirrorFault out;
    auto it = faults.find(path);
    if (it == faults.end()) return out;
    for (auto& slot : it->second) {
      MirrorFault& f = slot.fault;
      // Zero means used up. A positive count drops by one per matching request, so 2 hits two
      // requests; a negative count is never reduced and keeps applying.
      if (f.times == 0) continue;
      // A fault tied to a start offset needs a parsed range beginning exactly there; requests
      // without a range pass it by and do not use up its count.
      if (f.match_from && (!range_from || *range_from != *f.match_from)) continue;
      if (f.times > 0) --f.times;
      if (f.status) out.status = f.status;
      if (f.cut_after) out.cut_after = f.cut_after;
      out.ignore_range = out.ignore_range || f.ignore_range;
      if (f.content_range_shift != 0) out.content_range_shift = f.content_range_shift;
      out.empty_206 = out.empty_206 || f.empty_206;
      out.corrupt_offsets.insert(out.corrupt_offsets.end(), f.corrupt_offsets.begin(),
                                 f.corrupt_offsets.end());
      if (f.throttle_bps) out.throttle_bps = f.throttle_bps;
      if (f.stall_after) {
        out.stall_after = f.stall_after;
        out.stall_ms = f.stall_ms;
      }
      out.chunked = out.chunked || f.chunked;
      if (f.range_surplus) out.range_surplus = f.range_surplus;
    }
    return out;
  }

  // Sleeps in slices of at most 20 ms, so that stop() is not held up by a long stall or a slow
  // throttle.
  void sleep_interruptible(std::chrono::steady_clock::time_point until) {
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
      auto left = until - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
  }
};

MirrorServer::MirrorServer()
    : server_(std::make_unique<httplib::Server>()), impl_(std::make_unique<Impl>()) {
  start();
}

MirrorServer::MirrorServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      impl_(std::make_unique<Impl>()),
      https_(true) {
  // An unreadable certificate or key leaves the server invalid; throwing here keeps start() from
  // running on it.
  if (!server_->is_valid())
    throw std::runtime_error("mirror double: TLS server could not load its certificate");
  start();
}

MirrorServer::~MirrorServer() { stop(); }

void MirrorServer::start() {
  // A kept-alive connection occupies a worker for as long as it lasts. The pool therefore allows
  // 64 at a time, and the one-second timeout frees workers from idle clients quickly.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(30);
  server_->set_write_timeout(60);

  auto handler = [this](const httplib::Request& creq, httplib::Response& res) {
    // The double answers ranges itself (faults included): keep cpp-httplib's own range
    // handling out of it. The request object is the server's own, not a constant.
    auto& req = const_cast<httplib::Request&>(creq);
    req.ranges.clear();
    Impl& im = *impl_;

    MirrorRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    for (const auto& [k, v] : req.headers) entry.headers[lower(k)] = v;
    entry.range = req.get_header_value("Range");

    std::shared_ptr<const std::string> content;
    bool found = false;
    MirrorFault fault;
    std::size_t index = 0;
    std::uint64_t size = 0, from = 0, to = 0;
    bool ranged = false, satisfiable = true;
    {
      std::lock_guard lk(im.mu);
      if (auto it = im.files.find(req.path); it != im.files.end()) {
        // Shares ownership of the content, so remove_file() or a replacement during a transfer
        // does not pull the bytes away from it.
        content = it->second;
        size = content->size();
        found = true;
      } else if (auto g = im.generated.find(req.path); g != im.generated.end()) {
        size = g->second;
        found = true;
      }
      std::optional<std::uint64_t> range_from;
      // For an unknown path no range is parsed, so faults tied to a start offset cannot match
      // there.
      if (!entry.range.empty() && found) {
        ranged = parse_range(entry.range, size, from, to, satisfiable);
        if (ranged) range_from = from;
      }
      fault = im.take_fault(req.path, range_from);
      // The server-wide throttle is only a default; a rate set by a fault takes precedence.
      if (im.throttle && !fault.throttle_bps) fault.throttle_bps = im.throttle;
      // The position lets the status and body size be filled in later, while the request itself is
      // on record before any answer is sent.
      index = im.log.size();
      im.log.push_back(entry);
    }
    auto finish = [&](int status) {
      res.status = status;
      std::lock_guard lk(im.mu);
      im.log[index].status = status;
    };

    // Comes before the lookup result is used, so a status fault also works for a path that has no
    // file.
    if (fault.status) {
      res.set_content("fault\n", "text/plain");
      finish(*fault.status);
      return;
    }
    if (!found) {
      res.set_content("not found\n", "text/plain");
      finish(404);
      return;
    }
    if (ranged && !satisfiable && !fault.ignore_range) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("", "text/plain");
      finish(416);
      return;
    }
    int status = 200;
    if (!ranged || fault.ignore_range) {
      from = 0;
      to = size == 0 ? 0 : size - 1;
    } else {
      status = 206;
      // Only the header is shifted, not the data: with range 100-199 and a shift of 10 it reads
      // 110-209 while bytes 100 to 199 are sent. A start shifted below zero is shown as 0.
      const std::int64_t shown = static_cast<std::int64_t>(from) + fault.content_range_shift;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(std::max<std::int64_t>(shown, 0)) + "-" +
                         std::to_string(static_cast<std::int64_t>(to) + fault.content_range_shift) +
                         "/" + std::to_string(size));
    }
    res.set_header("Accept-Ranges", "bytes");
    // Applied after Content-Range was written, so the body is longer than the header says: range
    // 0-99 with a surplus of 10 sends 110 bytes. The end of the file still limits it.
    if (status == 206 && fault.range_surplus) to = std::min(to + fault.range_surplus, size - 1);
    const std::uint64_t length = size == 0 ? 0 : to - from + 1;
    if (fault.empty_206 && status == 206) {
      res.set_content("", "application/octet-stream");
      finish(206);
      return;
    }
    // A HEAD answer goes the way of the body below: its headers announce the length, and the
    // server sends no body for it.
    if (length == 0) {
      res.set_content("", "application/octet-stream");
      finish(status);
      return;
    }
    // The status is logged before streaming begins, so it stands in the log even if the body is
    // cut off later.
    finish(status);

    // Progress of one response. It is held through a shared pointer because the provider is called
    // repeatedly and may be copied, and all calls must see the same counts.
    struct Stream {
      std::uint64_t sent = 0;
      bool stalled = false;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      std::string scratch;
    };
    auto st = std::make_shared<Stream>();
    auto provide = [this, content, from, fault, index, st](std::size_t offset, std::size_t left,
                                                           httplib::DataSink& sink) {
      Impl& im2 = *impl_;
      if (im2.stopping.load()) return false;
      // Returning false breaks off the transfer short of the announced length. The cut is tested
      // before the stall, so when both fall on the same byte the cut wins.
      if (fault.cut_after && st->sent >= *fault.cut_after) return false;
      if (fault.stall_after && !st->stalled && st->sent >= *fault.stall_after) {
        // Marked before sleeping so that the stall happens once and later calls carry on.
        st->stalled = true;
        im2.sleep_interruptible(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(fault.stall_ms));
        if (im2.stopping.load()) return false;
      }
      std::size_t n = std::min(left, kChunk);
      // Pieces are trimmed to end exactly at the cut or stall point. With a cut at 300000, a first
      // piece of 262144 bytes is followed by one of 37856.
      if (fault.cut_after) n = std::min<std::size_t>(n, *fault.cut_after - st->sent);
      if (fault.stall_after && !st->stalled)
        n = std::min<std::size_t>(n, *fault.stall_after - st->sent);
      // About a twentieth of a second of data per piece, but at least 1024 bytes: at 1000000 bytes
      // per second, that is 50000 at a time.
      if (fault.throttle_bps)
        n = std::min<std::size_t>(n, std::max<std::size_t>(fault.throttle_bps / 20, 1024));
      const std::uint64_t abs = from + offset;
      // A read in the generated block starts below kChunk and covers at most kChunk bytes, so it
      // stays within the block's 2 * kChunk.
      const char* data = content ? content->data() + abs : im2.block.data() + abs % kChunk;
      if (!fault.corrupt_offsets.empty()) {
        // Corruption works on a copy, because the stored content is shared with other requests.
        // Offsets count from the start of the file, not of the range, and the XOR is sure to
        // change the byte.
        st->scratch.assign(data, n);
        bool touched = false;
        for (auto o : fault.corrupt_offsets) {
          if (o >= abs && o < abs + n) {
            st->scratch[o - abs] = static_cast<char>(st->scratch[o - abs] ^ 0x5a);
            touched = true;
          }
        }
        if (touched) data = st->scratch.data();
      }
      if (!sink.write(data, n)) return false;
      st->sent += n;
      bytes_served_.fetch_add(n);
      {
        std::lock_guard lk(im2.mu);
        im2.log[index].body_bytes = st->sent;
      }
      if (fault.throttle_bps) {
        // Measured from the start of the response, so delays do not add up: after 500000 bytes at
        // 1000000 per second, the next piece is due half a second in.
        auto due =
            st->start + std::chrono::microseconds(st->sent * 1000000ull / fault.throttle_bps);
        im2.sleep_interruptible(due);
      }
      return true;
    };
    // Chunked answers carry no Content-Length, so the wrapper must signal the end itself through
    // done() once all bytes are out.
    if (fault.chunked) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [provide, length](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= length) {
              sink.done();
              return true;
            }
            return provide(offset, static_cast<std::size_t>(length - offset), sink);
          });
    } else {
      res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                               provide);
    }
  };
  server_->Get(".*", handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("mirror double: cannot bind 127.0.0.1");
  // Done between bind and accept loop, when the port is known but no client has been given the
  // address yet.
  widen_backlog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs is lost (the loop would then never end): a server is
  // handed out only once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MirrorServer::stop() {
  if (!thread_.joinable()) return;
  // Raised before the server is stopped, so that providers asleep in a stall or throttle wake up
  // and give their workers back.
  impl_->stopping.store(true);
  server_->stop();
  thread_.join();
}

void MirrorServer::add_file(const std::string& path, std::shared_ptr<const std::string> content) {
  std::lock_guard lk(impl_->mu);
  impl_->files[path] = std::move(content);
}

void MirrorServer::add_file(const std::string& path, std::string content) {
  add_file(path, std::make_shared<const std::string>(std::move(content)));
}

// Stores only a size, so very large files cost no memory. A stored file under the same path is
// found first and hides this one.
void MirrorServer::add_generated(const std::string& path, std::uint64_t size) {
  std::lock_guard lk(impl_->mu);
  impl_->generated[path] = size;
}

void MirrorServer::remove_file(const std::string& path) {
  std::lock_guard lk(impl_->mu);
  impl_->files.erase(path);
  impl_->generated.erase(path);
}

// Replaces all faults of the path, whereas add_fault() puts another one behind those already
// there.
void MirrorServer::set_fault(const std::string& path, MirrorFault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[path] = {Impl::FaultSlot{std::move(fault)}};
}

void MirrorServer::add_fault(const std::string& path, MirrorFault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults[path].push_back(Impl::FaultSlot{std::move(fault)});
}

// Leaves the server-wide throttle in place; that is reset with set_throttle(0).
void MirrorServer::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

void MirrorServer::set_throttle(std::uint64_t bytes_per_sec) {
  std::lock_guard lk(impl_->mu);
  impl_->throttle = bytes_per_sec;
}

std::string MirrorServer::base() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string MirrorServer::url(const std::string& path) const { return base() + path; }

std::vector<MirrorRequest> MirrorServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::vector<MirrorRequest> MirrorServer::requests_for(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<MirrorRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Resets the byte counter together with the log, so both count from the same moment.
void MirrorServer::clear_log() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
  bytes_served_.store(0);
}

// Builds repeatable pseudo-random data with a xorshift generator: the same size and seed give the
// same bytes on the same platform, so a test can compute the expected content itself.
std::string pattern_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // Xorshift can never leave a state of zero; adding 1 makes seed 0 start from 1.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  // The tail takes one step per byte: for size 10, one step fills the first 8 bytes and two more
  // give one byte each. A shorter result may therefore differ from a longer one in its last bytes.
  for (; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

}  // namespace zyv::doubles
