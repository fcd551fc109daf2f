#include "transport/seed_server.h"

#include <fmt/format.h>
#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "base/output.h"
#include "tls/tls_config.h"
#include "transport/addr.h"
#include "transport/manifest.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/text.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {
namespace {

using quic::Stream;

// Lanes of a server that chooses its own: a fetch opens a few connections to one seed, and
// more lanes than that would only take turns.
constexpr unsigned kMaxServeLanes = 4;

// One stream's request and reply. Lives as long as the stream's callbacks hold it.
class StreamTask : public std::enable_shared_from_this<StreamTask> {
 public:
  StreamTask(std::shared_ptr<Stream> s, std::shared_ptr<const ServedUnit> unit,
             const quic::ServeLimits& limits, std::shared_ptr<SendBudget> budget,
             asio::any_io_executor ex)
      : stream_(std::move(s)),
        unit_(std::move(unit)),
        limits_(limits),
        budget_(std::move(budget)),
        line_timer_(ex) {}

  ~StreamTask() {
    if (budget_ && accounted_) budget_->give_back(accounted_);
  }

  void start() {
    auto self = shared_from_this();
    stream_->on_data = [self](std::span<const std::uint8_t> d, bool fin) { self->on_data(d, fin); };
    stream_->on_read_error = [self](const Error&) { self->on_read_failed(); };
    stream_->on_acked = [self] {
      self->settle();
      self->pump();
    };
    stream_->on_closed = [self](const std::optional<Error>& e) { self->on_closed(e); };
    // A request line must be complete within the limit; a client that never ends its line
    // would otherwise hold the stream for the connection's whole life.
    line_timer_.expires_after(limits_.request_line_time);
    std::weak_ptr<StreamTask> weak = self;
    line_timer_.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto t = weak.lock()) t->drop();
    });
  }

 private:
  void on_data(std::span<const std::uint8_t> d, bool fin) {
    if (have_line_) return;
    const std::size_t room = limits_.request_line_max - line_.size();
    std::size_t take = d.size();
    bool complete = false;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i] == '\n') {
        take = i + 1;
        complete = true;
        break;
      }
    }
    if (take > room) {  // no line feed within the buffer: not a request of ours
      drop();
      return;
    }
    line_.append(reinterpret_cast<const char*>(d.data()), take);
    if (!complete && !fin) return;
    have_line_ = true;
    line_timer_.cancel();
    // The rest of the client's side is never read.
    if (!(fin && take == d.size())) stream_->stop_reading(0);
    if (line_.empty()) {  // the client ended its side before any byte
      end();
      return;
    }
    handle_line();
  }

  void on_read_failed() {
    if (have_line_) return;
    have_line_ = true;
    line_timer_.cancel();
    end();
  }

  void drop() {
    if (have_line_) return;
    have_line_ = true;
    line_timer_.cancel();
    stream_->stop_reading(0);
    end();
  }

  void end() {
    done_ = true;
    stream_->finish();
  }

  void write_ignoring_errors(std::string_view s) {
    (void)stream_->write(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

  void handle_line() {
    if (!platform::is_valid_utf8(line_)) {
      end();
      return;
    }
    auto frame = parse_frame(platform::trim_unicode(line_));
    line_.clear();
    line_.shrink_to_fit();
    if (!frame) {
      write_ignoring_errors(frame_error_line(frame.error()));
      end();
      return;
    }
    if (frame->t == "manifest") {
      write_ignoring_errors(unit_->manifest_json);
      write_ignoring_errors("\n");
      end();
      return;
    }
    if (frame->t != "file") {
      end();
      return;
    }
    const auto& files = unit_->manifest.files;
    if (frame->i >= files.size()) {
      write_ignoring_errors("bad index");
      end();
      return;
    }
    entry_ = &files[static_cast<std::size_t>(frame->i)];
    auto local = resolve_unit_path(unit_->folder, entry_->path);
    if (!local) {
      end();
      return;
    }
    auto fd = open_unit_file(unit_->folder_real, *local);
    if (!fd) {
      send_failed(fd.error());
      return;
    }
    fd_ = platform::UniqueFd(*fd);
    auto length = platform::file_size_of(fd_.get());
    if (!length) {
      send_failed(Error(os_error_text(length.error().value())));
      return;
    }
    remaining_ = frame->to > frame->from ? frame->to - frame->from : UINT64_MAX;
    // A start at or past the end gives no bytes, also beyond the largest offset the file
    // system can seek to (where lseek itself would fail).
    if (frame->from >= *length) {
      remaining_ = 0;
    } else if (auto ec = platform::seek_to(fd_.get(), frame->from)) {
      send_failed(Error(os_error_text(ec.value())));
      return;
    }
    sending_ = true;
    pump();
  }

  // Unacknowledged data this stream may hold (ServeLimits::windows_in_flight). The
  // congestion window grows only with what the peer acknowledges, so a peer that stops
  // acknowledging does not raise it.
  std::size_t in_flight_allowance() const {
    const std::uint64_t floor = limits_.piece * limits_.pieces_in_flight;
    const std::uint64_t ceiling = limits_.piece * limits_.max_pieces_in_flight;
    const std::uint64_t share =
        stream_->congestion_window() * limits_.windows_in_flight / stream_->streams_sharing();
    return static_cast<std::size_t>(std::clamp(share, floor, std::max(floor, ceiling)));
  }

  // Hands pieces to the transport while less than the allowance is unacknowledged and the
  // peer's flow-control windows have room: a client that stops reading holds no more of the
  // server's memory than its credit allows.
  void pump() {
    if (!sending_) return;
    if (const auto& e = stream_->write_error()) {
      send_failed(*e);
      return;
    }
    const std::size_t budget = in_flight_allowance();
    while (remaining_ > 0 && stream_->buffered() + limits_.piece <= budget) {
      if (stream_->send_credit() == 0) {
        stream_->want_credit();
        break;
      }
      if (budget_ && !budget_->take(limits_.piece)) {
        // In the queue once: a place per failed try let one stream's stale places crowd
        // the others out of every wake-up.
        if (!budget_waiting_) {
          budget_waiting_ = true;
          std::weak_ptr<StreamTask> weak = weak_from_this();
          budget_->wait(limits_.piece, stream_->executor(), [weak] {
            if (auto t = weak.lock()) {
              t->budget_waiting_ = false;
              t->pump();
            }
          });
        }
        break;
      }
      if (budget_) accounted_ += limits_.piece;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, limits_.piece));
      // Read straight into the piece the stream keeps until it is acknowledged: no copy, and
      // no zero fill of a recycled piece.
      quic::Bytes piece = quic::send_buffer(want);
      auto got = platform::read_some(fd_.get(), piece.data(), want);
      if (!got) {
        send_failed(Error(os_error_text(got.error().value())));
        return;
      }
      const std::size_t n = *got;
      if (n == 0) {
        remaining_ = 0;
        break;
      }
      piece.resize(n);
      auto w = stream_->write(std::move(piece));
      if (!w) {
        send_failed(w.error());
        return;
      }
      sent_ += static_cast<std::uint64_t>(n);
      remaining_ -= static_cast<std::uint64_t>(n);
    }
    if (remaining_ == 0) {
      sending_ = false;
      log_line(fmt::format("SENT {}/{} {} B", entry_->path, entry_->size, sent_));
      release_file();
      end();
    }
  }

  void send_failed(const Error& e) {
    sending_ = false;
    log_err_line(fmt::format("发送失败 {}: {}", entry_->path, e.full()));
    release_file();
    end();
  }

  void release_file() { fd_ = platform::UniqueFd(-1); }

  // Returns the budget of pieces the peer has acknowledged.
  void settle() {
    if (!budget_) return;
    const std::size_t held = stream_->closed() ? 0 : stream_->buffered();
    if (accounted_ > held) {
      const std::size_t back = accounted_ - held;
      accounted_ = held;
      budget_->give_back(back);
    }
  }

  void on_closed(const std::optional<Error>& e) {
    line_timer_.cancel();
    if (sending_) send_failed(e ? *e : Error("流已关闭"));
    release_file();
    const std::size_t back = accounted_;
    accounted_ = 0;
    if (budget_ && back) budget_->give_back(back);
  }

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<const ServedUnit> unit_;
  quic::ServeLimits limits_;
  std::shared_ptr<SendBudget> budget_;
  std::size_t accounted_ = 0;    // budget this stream holds
  bool budget_waiting_ = false;  // in the budget's queue
  asio::steady_timer line_timer_;
  std::string line_;
  bool have_line_ = false;
  bool done_ = false;
  bool sending_ = false;
  const FileEntry* entry_ = nullptr;
  platform::UniqueFd fd_{-1};
  std::uint64_t remaining_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

std::string frame_error_line(const Error& e) {
  std::string out = "{\"error\":";
  append_json_string(out, "帧解析失败 " + e.full());
  out += "}\n";
  return out;
}

bool SendBudget::take(std::size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  // One piece always goes, so a budget smaller than a piece still lets data flow.
  if (used_ != 0 && used_ + n > cap_) return false;
  used_ += n;
  return true;
}

void SendBudget::give_back(std::size_t n) {
  std::vector<Waiter> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    used_ -= std::min(n, used_);
    // Waiters try again in turn, as many as the room is for; whoever finds none when it runs
    // waits anew (at the back, so nobody starves).
    std::size_t room = cap_ > used_ ? cap_ - used_ : 0;
    bool first = used_ == 0;  // take() lets one piece go into an empty budget whatever its size
    while (!waiting_.empty() && (first || waiting_.front().n <= room)) {
      room -= std::min(room, waiting_.front().n);
      first = false;
      wake.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  // Each on its own strand, outside the lock.
  for (auto& w : wake) asio::post(w.ex, std::move(w.wake));
}

void SendBudget::wait(std::size_t n, asio::any_io_executor ex, std::function<void()> wake) {
  bool now;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Budget that came back since the failed take (from another lane) wakes it at once.
    now = used_ == 0 || used_ + n <= cap_;
    if (!now) waiting_.push_back(Waiter{n, std::move(ex), std::move(wake)});
  }
  if (now) asio::post(ex, std::move(wake));
}

std::size_t SendBudget::used() const {
  std::lock_guard<std::mutex> g(mu_);
  return used_;
}

void serve_stream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<const ServedUnit> unit,
                  const quic::ServeLimits& limits, std::shared_ptr<SendBudget> budget) {
  // Timers run on the endpoint's strand with everything else of the stream.
  auto ex = stream->executor();
  std::make_shared<StreamTask>(std::move(stream), std::move(unit), limits, std::move(budget), ex)
      ->start();
}

Result<std::shared_ptr<SeedServer>> SeedServer::start(std::shared_ptr<UdpSocket> socket,
                                                      Manifest manifest,
                                                      std::filesystem::path folder,
                                                      const SelfCert& identity, ServeOptions opts) {
  auto tls = quic_server_config(identity);
  if (!tls) return std::unexpected(tls.error());
  if (!socket) return fail("QUIC 端点需要已绑定的 UDP 套接字");
  auto local = socket->local_endpoint();
  if (!local) return std::unexpected(local.error());
  if (opts.endpoint.lanes == 0) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    opts.endpoint.lanes = std::min(kMaxServeLanes, hw);
    opts.endpoint.first_lane_on_socket = true;
  }
  auto ep = quic::Endpoint::create(socket, opts.endpoint);
  if (!ep) return std::unexpected(ep.error());

  manifest.cert_fp = identity.fp;
  auto unit = std::make_shared<ServedUnit>();
  unit->manifest_json = write_manifest_json(manifest);
  unit->manifest = std::move(manifest);
  unit->folder_real = real_path(folder).value_or(std::string());
  unit->folder = std::move(folder);

  std::shared_ptr<SeedServer> srv(new SeedServer());
  srv->endpoint_ = *ep;
  srv->unit_ = unit;
  srv->limits_ = opts.limits;
  srv->budget_ = std::make_shared<SendBudget>(opts.limits.server_buffer_budget);
  srv->port_ = local->port();
  log_line(fmt::format("SEED port={} cert_fp={}", srv->port_, identity.fp));
  log_line(fmt::format("INFO id={} files={} total={}", unit->manifest.id,
                       unit->manifest.files.size(), unit->manifest.total));
  std::weak_ptr<SeedServer> weak = srv;
  auto tls_cfg = std::move(*tls);
  srv->endpoint_->post([weak, tls_cfg]() mutable {
    auto s = weak.lock();
    if (!s) return;
    s->endpoint_->listen(std::move(tls_cfg), [weak](std::shared_ptr<quic::Connection> c) {
      if (auto s2 = weak.lock()) s2->on_connection(std::move(c));
    });
  });
  return srv;
}

SeedServer::~SeedServer() {
  if (endpoint_) {
    auto ep = endpoint_;
    ep->post([ep] { ep->shutdown(); });
  }
}

void SeedServer::stop() {
  auto ep = endpoint_;
  ep->post([ep] { ep->shutdown(); });
}

void SeedServer::on_connection(std::shared_ptr<quic::Connection> c) {
  const std::string addr = format_socket_addr(c->remote());
  log_line("ACCEPT from " + addr);
  auto unit = unit_;
  auto limits = limits_;
  auto budget = budget_;
  quic::Connection* raw = c.get();
  c->on_handshake = [raw, addr, unit, limits, budget](const Result<void>& r) {
    if (!r) {
      log_err_line("peer 出错: " + r.error().full());
      return;
    }
    log_line("PEER connect " + addr);
    raw->on_stream = [unit, limits, budget](std::shared_ptr<quic::Stream> s) {
      serve_stream(std::move(s), unit, limits, budget);
    };
    raw->on_closed = [addr](const Error&) { log_line("PEER disconnect " + addr); };
  };
}

asio::awaitable<Result<void>> serve(std::shared_ptr<UdpSocket> socket, Manifest manifest,
                                    std::filesystem::path folder, SelfCert identity,
                                    ServeOptions opts) {
  auto srv = SeedServer::start(std::move(socket), std::move(manifest), std::move(folder), identity,
                               std::move(opts));
  if (!srv) co_return std::unexpected(srv.error());
  // Nothing in the program closes the endpoint: the server runs until the process ends.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer forever(ex);
  for (;;) {
    forever.expires_after(std::chrono::hours(24));
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto wait = forever.async_wait(token);
    co_await std::move(wait);
  }
}

}  // namespace zyv::varo
