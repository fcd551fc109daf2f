#include "transport/range_quic.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>

#include "base/runtime.h"
#include "transport/addr.h"

// g++ 12 warns about Asio's coroutine frame allocator pairing (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zyv::varo {

namespace {

using Bytes = std::vector<std::uint8_t>;

// What one stream received so far, and the read that waits for more. On the stream's
// strand (`ex`) only.
struct StreamState {
  asio::any_io_executor ex;
  std::shared_ptr<quic::Stream> stream;
  std::deque<Bytes> queue;
  std::size_t head = 0;  // bytes of queue.front() already taken
  bool fin = false;
  std::optional<Error> error;
  // The waiting read: called once with what it gets.
  std::function<void(Result<ReadOutcome>)> complete;
  std::span<std::uint8_t> buf;
  std::unique_ptr<asio::steady_timer> timer;
  bool wake_posted = false;
  std::size_t queued = 0;                      // bytes in queue not yet taken
  std::unique_ptr<asio::steady_timer> gather;  // wakes a read that holds less than a chunk
  std::size_t prefilled = 0;  // queued bytes moved into the waiting read's buffer already
  // Reads by read_owned: bytes land in `spare` (lent to the stream between and during reads),
  // which is swapped for the reader's buffer when a read completes.
  std::unique_ptr<std::uint8_t[]> spare;
  std::size_t spare_size = 0;
  std::size_t spare_used = 0;                        // bytes in spare ahead of the loan
  std::unique_ptr<std::uint8_t[]>* owned = nullptr;  // the waiting read_owned's buffer

  // Bytes that arrived for the waiting read: moved in, lent straight into it, or queued.
  std::size_t arrived() const {
    return prefilled + spare_used + queued + (stream ? stream->lent_bytes() : 0);
  }
  bool ready() const { return arrived() > 0 || fin || error; }

  // A read that finds fewer bytes than a chunk waits for more: what is queued moves into its
  // buffer now and the rest of the buffer is lent to the stream (only while nothing is
  // queued, so the order holds), so that the network thread copies each byte that comes
  // meanwhile once instead of twice.
  void prefill_and_lend(std::span<std::uint8_t> into) {
    prefilled = drain(into, 0);
    if (stream && queue.empty()) stream->lend(into.subspan(prefilled));
  }

  // Moves queued bytes into into[at..]; the new end.
  std::size_t drain(std::span<std::uint8_t> into, std::size_t n) {
    while (n < into.size() && !queue.empty()) {
      Bytes& front = queue.front();
      const std::size_t k = std::min(into.size() - n, front.size() - head);
      std::memcpy(into.data() + n, front.data() + head, k);
      n += k;
      head += k;
      queued -= k;
      if (head == front.size()) {
        quic::recycle(std::move(front));
        queue.pop_front();
        head = 0;
      }
    }
    return n;
  }

  Result<ReadOutcome> take(std::span<std::uint8_t> into) {
    // Lent bytes follow the ones moved in before the loan, and queued ones follow both: the
    // loan is only made while the queue is empty.
    std::size_t n = prefilled + (stream ? stream->reclaim_loan() : 0);
    prefilled = 0;
    n = drain(into, n);
    // Once the last byte is in, no credit is wanted any more (and asking would cost a write).
    if (stream && !fin) stream->give_credit(n);
    if (n > 0) return ReadOutcome{ReadStatus::Data, n};
    if (error) return std::unexpected(*error);
    return ReadOutcome{ReadStatus::End, 0};
  }

  // read_owned: the bytes so far collected in spare (lent ones, then queued ones behind them).
  std::size_t collect_spare() {
    std::size_t n = spare_used + (stream ? stream->reclaim_loan() : 0);
    spare_used = drain(std::span<std::uint8_t>(spare.get(), spare_size), n);
    return spare_used;
  }
  void lend_spare() {
    if (stream && queue.empty() && !fin && !error && spare_used < spare_size)
      stream->lend(std::span<std::uint8_t>(spare.get() + spare_used, spare_size - spare_used));
  }
  // Completes a read_owned: spare, with the bytes, goes to the reader, whose buffer becomes
  // the next spare and is lent at once.
  Result<ReadOutcome> take_owned(std::unique_ptr<std::uint8_t[]>& into) {
    const std::size_t n = collect_spare();
    spare_used = 0;
    if (n > 0) {
      std::swap(into, spare);
      if (stream && !fin) stream->give_credit(n);
      lend_spare();
      return ReadOutcome{ReadStatus::Data, n};
    }
    if (error) return std::unexpected(*error);
    return ReadOutcome{ReadStatus::End, 0};
  }

  // The waiting read's result, of either kind.
  Result<ReadOutcome> take_waiting() {
    auto* into = owned;
    owned = nullptr;
    return into ? take_owned(*into) : take(buf);
  }

  void wake() {
    wake_posted = false;
    if (!complete || !ready()) return;
    auto done = std::move(complete);
    complete = nullptr;
    if (timer) timer->cancel();
    timer.reset();
    if (gather) gather->cancel();
    gather.reset();
    done(take_waiting());
  }
};

// Data arrives one packet at a time. Handing each packet to the reader costs two thread hops,
// so a waiting read is woken once a chunk has gathered (or the stream ended), and otherwise
// shortly after the first bytes, so that a slow trickle still flows.
constexpr std::size_t kGatherBytes = 256 * 1024;
constexpr auto kGatherDelay = std::chrono::microseconds(500);
std::size_t gather_goal(std::size_t buf_size) { return std::min(buf_size, kGatherBytes); }

void wake_soon(const std::shared_ptr<StreamState>& st, const quic::Stream& s) {
  if (!st->complete || st->wake_posted) return;
  const bool enough = st->fin || st->error || st->arrived() >= gather_goal(st->buf.size());
  if (!enough) {
    if (!st->gather) {
      st->gather = std::make_unique<asio::steady_timer>(s.executor(), kGatherDelay);
      st->gather->async_wait([st, t = st->gather.get()](std::error_code ec) {
        if (ec || st->gather.get() != t) return;
        st->gather.reset();
        st->wake();
      });
    }
    return;
  }
  st->wake_posted = true;
  asio::post(s.executor(), [st] { st->wake(); });
}

struct ReadInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<StreamState> st, std::span<std::uint8_t> buf,
                  std::unique_ptr<std::uint8_t[]>* owned, std::chrono::nanoseconds limit) const {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto h = std::make_shared<Handler>(std::move(handler));
    auto complete = [h, work](Result<ReadOutcome> r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    };
    asio::post(st->ex, [st, buf, owned, limit, complete = std::move(complete)]() mutable {
      if (owned) {
        if (!st->spare) {
          st->spare.reset(new std::uint8_t[buf.size()]);
          st->spare_size = buf.size();
        }
        const std::size_t n = st->collect_spare();
        if (st->fin || st->error || n >= gather_goal(st->spare_size)) {
          complete(st->take_owned(*owned));
          return;
        }
        st->lend_spare();
        st->owned = owned;
        st->buf = std::span<std::uint8_t>(st->spare.get(), st->spare_size);
      } else {
        if (st->ready() && (st->fin || st->error || st->arrived() >= gather_goal(buf.size()))) {
          complete(st->take(buf));
          return;
        }
        st->buf = buf;
        st->prefill_and_lend(buf);
      }
      st->complete = std::move(complete);
      st->timer = std::make_unique<asio::steady_timer>(st->ex, limit);
      st->timer->async_wait([st, t = st->timer.get()](std::error_code ec) {
        if (ec || !st->complete || st->timer.get() != t) return;
        auto done = std::move(st->complete);
        st->complete = nullptr;
        st->timer.reset();
        if (st->ready()) {  // bytes came just now, their wake-up not yet run
          if (st->gather) st->gather->cancel();
          st->gather.reset();
          done(st->take_waiting());
          return;
        }
        // A lent spare stays lent: it is the stream's own.
        if (st->owned)
          st->owned = nullptr;
        else if (st->stream)
          st->stream->reclaim_loan();
        done(ReadOutcome{ReadStatus::Timeout, 0});
      });
      if (st->ready() && st->stream) wake_soon(st, *st->stream);
    });
  }
};

class QuicPeerStream : public PeerStream {
 public:
  QuicPeerStream(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<StreamState> st)
      : ep_(std::move(ep)), st_(std::move(st)) {}

  ~QuicPeerStream() override {
    // End our side and tell the server we read no more; unhook the callbacks so that the
    // stream and this state stop holding each other.
    asio::post(st_->ex, [st = st_] {
      if (auto& s = st->stream) {
        s->reclaim_loan();
        s->on_lent = nullptr;
        s->on_bytes = nullptr;
        s->on_read_error = nullptr;
        s->on_closed = nullptr;
        s->finish();
        s->stop_reading(0);
      }
      st->stream.reset();
      st->queue.clear();
    });
  }

  asio::awaitable<Result<bool>> write_all(std::string_view data,
                                          std::chrono::nanoseconds) override {
    // Handing the bytes to the transport is the write: it keeps them until acknowledged, so
    // there is nothing to wait for here.
    Bytes copy(data.begin(), data.end());
    auto job = on_executor(st_->ex, [st = st_, copy = std::move(copy)]() mutable -> Result<bool> {
      if (st->error) return std::unexpected(*st->error);
      if (!st->stream) return fail("流已关闭");
      auto r = st->stream->write(std::move(copy));
      if (!r) return std::unexpected(r.error());
      return true;
    });
    co_return co_await std::move(job);
  }

  asio::awaitable<Result<ReadOutcome>> read_some(std::span<std::uint8_t> buf,
                                                 std::chrono::nanoseconds limit) override {
    auto job = asio::async_initiate<decltype(asio::use_awaitable), void(Result<ReadOutcome>)>(
        ReadInitiation{}, asio::use_awaitable, st_, buf, nullptr, limit);
    co_return co_await std::move(job);
  }

  asio::awaitable<Result<ReadOutcome>> read_owned(std::unique_ptr<std::uint8_t[]>& buf,
                                                  std::size_t size,
                                                  std::chrono::nanoseconds limit) override {
    auto job = asio::async_initiate<decltype(asio::use_awaitable), void(Result<ReadOutcome>)>(
        ReadInitiation{}, asio::use_awaitable, st_, std::span<std::uint8_t>(buf.get(), size), &buf,
        limit);
    co_return co_await std::move(job);
  }

 private:
  std::shared_ptr<quic::Endpoint> ep_;
  std::shared_ptr<StreamState> st_;
};

// Hooks a new stream's callbacks to its state (on the stream's strand).
std::shared_ptr<StreamState> attach(std::shared_ptr<quic::Stream> s) {
  auto st = std::make_shared<StreamState>();
  st->ex = s->executor();
  st->stream = s;
  s->hold_credit();
  std::weak_ptr<StreamState> weak = st;
  s->on_bytes = [weak](Bytes&& data, bool fin) {
    auto st = weak.lock();
    if (!st) return;
    if (!data.empty()) {
      st->queued += data.size();
      st->queue.push_back(std::move(data));
    }
    if (fin) st->fin = true;
    if (st->stream) wake_soon(st, *st->stream);
  };
  s->on_lent = [weak](bool fin) {
    auto st = weak.lock();
    if (!st) return;
    if (fin) st->fin = true;
    if (st->stream) wake_soon(st, *st->stream);
  };
  s->on_read_error = [weak](const Error& e) {
    auto st = weak.lock();
    if (!st) return;
    if (!st->fin && !st->error) st->error = e;
    st->wake();
  };
  s->on_closed = [weak](const std::optional<Error>& e) {
    auto st = weak.lock();
    if (!st) return;
    if (!st->fin && !st->error) {
      if (e) {
        st->error = *e;
      } else {
        st->fin = true;
      }
    }
    st->wake();
  };
  return st;
}

}  // namespace

std::shared_ptr<QuicPeerConn> QuicPeerConn::wrap(std::shared_ptr<quic::Endpoint> ep,
                                                 std::shared_ptr<quic::Connection> conn) {
  std::shared_ptr<QuicPeerConn> pc(new QuicPeerConn(ep, conn));
  std::weak_ptr<QuicPeerConn> weak = pc;
  conn->on_closed = [weak](const Error& e) {
    if (auto self = weak.lock()) {
      if (!self->closed_) self->closed_ = e;
    }
  };
  return pc;
}

QuicPeerConn::~QuicPeerConn() {
  // The endpoint comes along: the connection's calls need it.
  asio::post(conn_->executor(), [conn = conn_, ep = ep_] {
    conn->on_closed = nullptr;
    conn->close(0);
  });
}

void QuicPeerConn::close() {
  // The fetching side closes a connection only when it is done with it.
  asio::post(conn_->executor(), [conn = conn_, ep = ep_] { conn->close(0, "done"); });
}

asio::awaitable<Result<std::unique_ptr<PeerStream>>> QuicPeerConn::open_stream(
    std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // nullopt: the server's stream limit is reached for now.
    auto job = on_executor(
        conn_->executor(),
        [self = shared_from_this()]() -> std::optional<Result<std::shared_ptr<StreamState>>> {
          if (self->closed_) return Result<std::shared_ptr<StreamState>>(fail(*self->closed_));
          auto s = self->conn_->open_stream();
          if (s) return Result<std::shared_ptr<StreamState>>(attach(*s));
          if (self->conn_->closed()) {
            return Result<std::shared_ptr<StreamState>>(
                fail(self->closed_ ? *self->closed_ : s.error()));
          }
          return std::nullopt;
        });
    auto got = co_await std::move(job);
    if (got) {
      if (!*got) co_return std::unexpected(got->error());
      co_return std::make_unique<QuicPeerStream>(ep_, std::move(**got));
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unique_ptr<PeerStream>();
    auto pause = sleep_for(std::chrono::milliseconds(5));
    co_await std::move(pause);
  }
}

namespace {

struct ConnectInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<quic::Endpoint> ep, Endpoint to, TlsConfig tls,
                  std::chrono::nanoseconds limit, std::shared_ptr<ConnectAbort> abort) const {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto h = std::make_shared<Handler>(std::move(handler));
    auto complete = [h, work](ConnectOutcome r) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    };
    asio::post(ep->strand(), [ep, to, tls = std::move(tls), limit, abort,
                              complete = std::move(complete)]() mutable {
      if (abort) {
        std::lock_guard<std::mutex> g(abort->lock);
        if (abort->abandoned) {
          complete(ConnectOutcome{ConnectStatus::Abandoned, nullptr, Error()});
          return;
        }
      }
      // The attempt's own state lives on the connection's strand, with its callbacks. The
      // refusal below and the setup cannot both run: a refused connect runs no setup.
      auto refused = complete;
      auto started = ep->connect(
          to, std::move(tls),
          [ep, limit, abort,
           complete = std::move(complete)](const std::shared_ptr<quic::Connection>& conn) mutable {
            struct Once {
              std::function<void(ConnectOutcome)> complete;
              asio::steady_timer timer;
            };
            auto once = std::make_shared<Once>(
                Once{std::move(complete), asio::steady_timer(conn->executor())});
            // Ends the wait with `status` and closes the attempt, unless the wait is over already.
            auto give_up = [once, conn](ConnectStatus status) {
              if (!once->complete) return;
              auto done = std::move(once->complete);
              once->complete = nullptr;
              once->timer.cancel();
              conn->on_handshake = nullptr;
              conn->close(0);
              done(ConnectOutcome{status, nullptr, Error()});
            };
            once->timer.expires_after(limit);
            once->timer.async_wait([give_up](std::error_code ec) {
              if (!ec) give_up(ConnectStatus::TimedOut);
            });
            std::weak_ptr<quic::Connection> weak = conn;
            conn->on_handshake = [once, ep, weak](const Result<void>& r) {
              if (!once->complete) return;
              auto done = std::move(once->complete);
              once->complete = nullptr;
              once->timer.cancel();
              auto c = weak.lock();
              if (!r || !c) {
                done(ConnectOutcome{ConnectStatus::Failed, nullptr,
                                    r ? Error("连接已关闭") : r.error()});
                return;
              }
              done(ConnectOutcome{ConnectStatus::Connected, QuicPeerConn::wrap(ep, c), Error()});
            };
            if (abort) {
              std::lock_guard<std::mutex> g(abort->lock);
              if (abort->abandoned) {
                give_up(ConnectStatus::Abandoned);
              } else {
                abort->hook = [give_up, ex = conn->executor(), ep] {
                  asio::dispatch(ex, [give_up, ep] { give_up(ConnectStatus::Abandoned); });
                };
              }
            }
          });
      if (!started) refused(ConnectOutcome{ConnectStatus::Refused, nullptr, started.error()});
    });
  }
};

}  // namespace

asio::awaitable<ConnectOutcome> connect_source(std::shared_ptr<quic::Endpoint> ep, Endpoint to,
                                               TlsConfig tls, std::chrono::nanoseconds limit,
                                               std::shared_ptr<ConnectAbort> abort) {
  auto job = asio::async_initiate<decltype(asio::use_awaitable), void(ConnectOutcome)>(
      ConnectInitiation{}, asio::use_awaitable, ep, to, std::move(tls), limit, std::move(abort));
  co_return co_await std::move(job);
}

void abandon_connect(const std::shared_ptr<quic::Endpoint>&, std::shared_ptr<ConnectAbort> abort) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(abort->lock);
    abort->abandoned = true;
    hook = std::move(abort->hook);
    abort->hook = nullptr;
  }
  if (hook) hook();
}

namespace {
struct ShutdownInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<quic::Endpoint> ep, std::uint64_t app_code,
                  std::string reason) const {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto h = std::make_shared<Handler>(std::move(handler));
    auto resume = [h, work]() mutable {
      auto ex = work.get_executor();
      asio::post(ex, [h]() mutable { std::move (*h)(); });
    };
    ep->post([ep, app_code, reason = std::move(reason), resume = std::move(resume)]() mutable {
      ep->shutdown(app_code, reason, std::move(resume));
    });
  }
};
}  // namespace

asio::awaitable<void> shutdown_endpoint(std::shared_ptr<quic::Endpoint> ep, std::uint64_t app_code,
                                        std::string reason) {
  auto job = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      ShutdownInitiation{}, asio::use_awaitable, std::move(ep), app_code, std::move(reason));
  co_await std::move(job);
}

asio::awaitable<Result<std::shared_ptr<PeerConn>>> reconnect_source(
    std::shared_ptr<quic::Endpoint> ep, Endpoint to, std::string fp,
    std::chrono::nanoseconds limit) {
  auto tls = quic_client_config(std::move(fp));
  if (!tls) co_return std::unexpected(tls.error());
  auto job = connect_source(ep, to, std::move(*tls), limit);
  ConnectOutcome out = co_await std::move(job);
  const std::string addr = format_socket_addr(to);
  switch (out.status) {
    case ConnectStatus::Connected:
      co_return std::shared_ptr<PeerConn>(std::move(out.conn));
    case ConnectStatus::Refused:
      co_return std::unexpected(out.error);
    case ConnectStatus::TimedOut:
      co_return fail(fmt::format("{}: 超时", addr));
    case ConnectStatus::Abandoned:
      co_return fail(fmt::format("{}: 已放弃", addr));
    case ConnectStatus::Failed:
      break;
  }
  co_return fail(fmt::format("{}: {}", addr, out.error.full()));
}

}  // namespace zyv::varo
