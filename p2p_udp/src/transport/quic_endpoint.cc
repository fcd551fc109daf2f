#include "transport/quic_endpoint.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/runtime.h"
#include "transport/quic_udp.h"
#include "zyv/platform/udp.h"

namespace zyv::varo::quic {
namespace {

constexpr std::uint32_t kStunCookie = 0x2112A442;

// The monotonic clock in nanoseconds, ngtcp2's timestamps.
std::uint64_t mono_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A short header carries our CID from byte 1 on. ngtcp2 greases the fixed bit, so the
// first byte can look like STUN's; a CID whose bytes 3..6 are never the STUN cookie keeps
// such a packet from ever passing as a STUN message.
void gen_cid(std::uint8_t* d, std::size_t len) {
  do {
    gnutls_rnd(GNUTLS_RND_RANDOM, d, len);
  } while (len >= 7 && be32(d + 3) == kStunCookie);
}

bool is_stun(const std::uint8_t* p, std::size_t n) {
  return n >= 20 && (p[0] & 0xc0) == 0 && be32(p + 4) == kStunCookie &&
         std::size_t((p[2] << 8 | p[3]) + 20) == n;
}

std::string cid_key(const std::uint8_t* d, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(d), n);
}

std::string hex_code(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

Error liberr(const char* what, int rv) { return Error(what, {ngtcp2_strerror(rv)}); }

// Received-packet buffers come back here once read (recycle) and go out again with the next
// packet. One pool per thread, so neither side takes a lock; bounded in count and size (16 MiB
// a thread: once connections had lanes of their own, each lane kept what the bursts of a fast
// source had queued, up to 256 MiB).
struct RxPool {
  static constexpr std::size_t kKeep = 256;
  static constexpr std::size_t kMaxCapacity = 64 * 1024;
  std::vector<Bytes> free;
};
thread_local RxPool rx_pool;

// Buffers that streams sent and the peer acknowledged, for send_buffer; per thread like the
// receive pool. Only buffers of a file reply's size are kept, at most kKeep of them.
struct TxPool {
  static constexpr std::size_t kKeep = 64;
  static constexpr std::size_t kMinCapacity = 64 * 1024;
  static constexpr std::size_t kMaxCapacity = 1024 * 1024;
  std::vector<Bytes> free;
};
thread_local TxPool tx_pool;

void recycle_sent(Bytes&& b) {
  if (b.capacity() < TxPool::kMinCapacity || b.capacity() > TxPool::kMaxCapacity) return;
  auto& f = tx_pool.free;
  if (f.size() >= TxPool::kKeep) return;
  f.push_back(std::move(b));  // its size stays: a later resize within it writes nothing
}

// The lanes' threads, shared by every endpoint of the process and started as the first
// endpoint that wants so many asks for them (they run until the process ends).
asio::any_io_executor lane_thread(std::size_t i) {
  static std::mutex lock;
  static std::vector<asio::any_io_executor> threads;
  std::lock_guard<std::mutex> g(lock);
  while (threads.size() <= i) threads.push_back(start_dedicated_io_thread());
  return threads[i];
}

// Packets for one lane gather in its inbox, which it takes whole: one wake-up per receive batch
// at most (a post per datagram cost a wake-up each), sooner when this many wait.
constexpr std::size_t kLaneBatchMax = 64;
// What a lane's inbox holds (in buffer bytes) while the lane has not taken it. A lane that falls
// behind then loses datagrams, as a full socket buffer would, instead of the socket's thread piling
// up what the kernel's buffer used to bound: the senders' windows shrink on the loss. Bounded in
// bytes, like that buffer: a bound of four batches lost packets of a fast source whenever the
// lane missed a few receive batches of one or two datagrams each (2.6 % of a loopback fetch),
// and with them most of its congestion window.
constexpr std::size_t kLaneBacklogBytes = 4 * 1024 * 1024;
constexpr std::size_t kLaneBacklogPackets = 4096;
// Datagrams from this size on go to their lane in the socket's receive buffer instead of a
// copy (the copy was a third of the socket thread's work for a fast loopback source); smaller
// ones are copied, so that a lane's batches do not keep a full-sized buffer per packet of an
// ordinary path.
constexpr std::size_t kSwapMin = 16 * 1024;

Bytes rx_bytes(const std::uint8_t* data, std::size_t len) {
  auto& f = rx_pool.free;
  if (f.empty()) return Bytes(data, data + len);
  Bytes b = std::move(f.back());
  f.pop_back();
  b.assign(data, data + len);
  return b;
}

}  // namespace

void recycle(Bytes&& b) {
  if (b.capacity() == 0 || b.capacity() > RxPool::kMaxCapacity) return;
  auto& f = rx_pool.free;
  if (f.size() >= RxPool::kKeep) return;
  if (f.capacity() == 0) f.reserve(RxPool::kKeep);
  b.clear();
  f.push_back(std::move(b));
}

Bytes send_buffer(std::size_t n) {
  auto& f = tx_pool.free;
  for (std::size_t k = f.size(); k > 0; --k) {
    if (f[k - 1].capacity() < n) continue;
    Bytes b = std::move(f[k - 1]);
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(k - 1));
    b.resize(n);
    return b;
  }
  return Bytes(n);
}

// ---------------------------------------------------------------------------------------
// Stream

Result<void> Stream::write(std::span<const std::uint8_t> data) {
  return write(Bytes(data.begin(), data.end()));
}

Result<void> Stream::write(Bytes&& data) {
  if (write_error_) return fail(*write_error_);
  if (!conn_ || closed_) return fail("流已关闭");
  if (fin_) return fail("流的发送端已结束");
  if (data.empty()) return {};
  end_ += data.size();
  chunks_.push_back(std::move(data));
  conn_->schedule_write();
  return {};
}

void Stream::finish() {
  if (!conn_ || fin_ || write_error_) return;
  fin_ = true;
  conn_->schedule_write();
}

void Stream::stop_reading(std::uint64_t app_code) {
  if (!conn_ || read_closed_ || !conn_->conn_) return;
  read_closed_ = true;
  ngtcp2_conn_shutdown_stream_read(conn_->conn_, id_, app_code);
  conn_->schedule_write();
}

void Stream::reset(std::uint64_t app_code) {
  if (!conn_ || !conn_->conn_ || write_error_) return;
  write_error_ = Error("流已被本端重置");
  ngtcp2_conn_shutdown_stream_write(conn_->conn_, id_, app_code);
  conn_->schedule_write();
}

bool Stream::lend(std::span<std::uint8_t> buf) {
  if (!conn_ || closed_ || read_closed_ || bytes_events_ > 0) return false;
  loan_ = buf;
  loan_used_ = 0;
  return true;
}

std::size_t Stream::reclaim_loan() {
  const std::size_t n = loan_used_;
  loan_ = {};
  loan_used_ = 0;
  return n;
}

void Stream::give_credit(std::uint64_t n) {
  if (n == 0 || !conn_ || !conn_->conn_ || read_closed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_->conn_, id_, n);
  conn_->schedule_write();
}

std::uint64_t Stream::send_credit() const {
  if (!conn_ || !conn_->conn_ || closed_ || write_error_) return 0;
  const std::uint64_t stream_left = ngtcp2_conn_get_max_stream_data_left(conn_->conn_, id_);
  const std::uint64_t conn_left = ngtcp2_conn_get_max_data_left(conn_->conn_);
  const std::uint64_t mine = unsent();
  const std::uint64_t all = conn_->unsent_total();
  const std::uint64_t s = stream_left > mine ? stream_left - mine : 0;
  const std::uint64_t c = conn_left > all ? conn_left - all : 0;
  return std::min(s, c);
}

std::uint64_t Stream::congestion_window() const {
  if (!conn_ || !conn_->conn_ || closed_) return 0;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_->conn_, &cs);
  return cs.cwnd;
}

std::size_t Stream::streams_sharing() const {
  return conn_ ? std::max<std::size_t>(1, conn_->streams_.size()) : 1;
}

void Stream::acked_to(std::uint64_t off) {
  if (off <= acked_) return;
  acked_ = std::min(off, end_);
  while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
    base_ += chunks_.front().size();
    recycle_sent(std::move(chunks_.front()));
    chunks_.pop_front();
  }
}

void Stream::close_with(const std::optional<Error>& e) {
  if (closed_) return;
  closed_ = true;
  conn_ = nullptr;
  if (e && !write_error_) write_error_ = e;
  for (auto& c : chunks_) recycle_sent(std::move(c));
  chunks_.clear();
  auto cb = std::move(on_closed);
  on_data = nullptr;
  on_bytes = nullptr;
  on_acked = nullptr;
  on_read_error = nullptr;
  if (cb) cb(e);
}

// ---------------------------------------------------------------------------------------
// Connection: ngtcp2 callbacks

struct Connection::ConnRef {
  ngtcp2_crypto_conn_ref ref{};
  Connection* self = nullptr;
};

struct Connection::Callbacks {
  static Connection* self(void* ud) { return static_cast<Connection*>(ud); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* ud) {
    gen_cid(cid->data, cidlen);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Connection* c = self(ud);
    c->cids_.emplace_back(cid->data, cid->data + cidlen);
    if (c->ep_) c->ep_->register_cid(cid->data, cidlen, c);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    Connection* c = self(ud);
    if (c->ep_) c->ep_->unregister_cid(cid->data, cid->datalen);
    std::erase_if(c->cids_, [&](const std::vector<std::uint8_t>& v) {
      return v.size() == cid->datalen && std::memcmp(v.data(), cid->data, v.size()) == 0;
    });
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud)->handshake_flag_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    Connection* c = self(ud);
    std::shared_ptr<Stream> s(new Stream(c, id, c->ex_));
    c->streams_[id] = s;
    c->events_.push_back([c, s] {
      if (auto cb = c->on_stream; cb && !s->closed_) cb(s);
    });
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                              std::uint64_t, const std::uint8_t* data, std::size_t len, void* ud,
                              void*) {
    Connection* c = self(ud);
    auto s = c->stream_for(id);
    // The bytes are taken off ngtcp2's hands at once, so the credit goes back at once, the
    // stream's share unless its reader gives it back as it reads; the windows grow by
    // auto-tuning as the reader keeps up.
    const bool held = s && !s->read_closed_ && s->holds_credit_;
    if (!held) ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (!s || s->read_closed_) return 0;
    const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
    std::size_t lent = 0;
    if (s->loan_used_ < s->loan_.size()) {
      lent = std::min(len, s->loan_.size() - s->loan_used_);
      std::memcpy(s->loan_.data() + s->loan_used_, data, lent);
      s->loan_used_ += lent;
      c->events_.push_back([s, fin = fin && lent == len] {
        if (auto cb = s->on_lent; cb && !s->closed_) cb(fin);
      });
      if (lent == len) return 0;
      data += lent;
      len -= lent;
    }
    ++s->bytes_events_;
    c->events_.push_back([s, bytes = rx_bytes(data, len), fin]() mutable {
      --s->bytes_events_;
      if (s->closed_) return;
      if (auto cb = s->on_bytes) {
        cb(std::move(bytes), fin);
      } else if (auto cb2 = s->on_data) {
        cb2(bytes, fin);
        if (s->holds_credit_) s->give_credit(bytes.size());
      }
    });
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                      std::uint64_t len, void* ud, void*) {
    Connection* c = self(ud);
    auto s = c->stream_for(id);
    if (!s) return 0;
    const std::size_t before = s->buffered();
    s->acked_to(offset + len);
    if (s->buffered() != before)
      c->events_.push_back([s] {
        if (auto cb = s->on_acked; cb && !s->closed_) cb();
      });
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                          std::uint64_t code, void* ud, void*) {
    Connection* c = self(ud);
    // ngtcp2 does not raise the peer's stream limit by itself: one closed, one more allowed.
    if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto s = c->stream_for(id);
    if (!s) return 0;
    std::optional<Error> why;
    if (s->write_error_)
      why = s->write_error_;
    else if (s->reset_by_peer_)
      why = Error("对端重置了流", {"错误码 " + hex_code(code)});
    else if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && code != 0)
      why = Error("流异常结束", {"错误码 " + hex_code(code)});
    c->events_.push_back([c, id, why] { c->drop_stream(id, why); });
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* ud, void*) {
    Connection* c = self(ud);
    auto s = c->stream_for(id);
    if (!s) return 0;
    s->reset_by_peer_ = true;
    Error e("对端重置了流", {"错误码 " + hex_code(code)});
    c->events_.push_back([s, e] {
      if (auto cb = s->on_read_error; cb && !s->closed_) cb(e);
    });
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
    Connection* c = self(ud);
    c->events_.push_back([c] {
      if (auto cb = c->on_streams_available) cb();
    });
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    Connection* c = self(ud);
    if (auto s = c->stream_for(id)) s->blocked_ = false;
    return 0;
  }

  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnRef*>(ref->user_data)->self;
    if (c->server_ || !c->tls_.pin) return 0;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0) {
      c->tls_error_ = Error("对端没有出示证书");
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto ok = c->tls_.pin->check(certs[0].data, certs[0].size);
    if (!ok) {
      c->tls_error_ = ok.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;  // GnuTLS goes on to check CertificateVerify against this certificate's key
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnRef*>(ref->user_data)->self->conn_;
  }
};

// ---------------------------------------------------------------------------------------
// Lanes

// Received packets on their way to one lane. The items keep their buffers when the lane is done
// with them, for the packets that follow.
struct Endpoint::RxBatch {
  struct Item {
    std::shared_ptr<Connection> conn;
    // A large datagram arrives in the socket's own receive buffer, taken in exchange for
    // `buffer` (whole); a small one is copied into `data`, whose capacity stays small.
    UdpSocket::RxBuffer buffer;
    Bytes data;
    std::size_t len = 0;
    bool whole = false;
    Udp::endpoint from;
  };
  std::vector<Item> items;
  std::size_t used = 0;
};

struct Endpoint::Lane {
  explicit Lane(Strand s) : strand(std::move(s)) {}
  Strand strand;
  bool on_socket = false;  // the socket's own strand: its packets need no hand-over
  std::size_t load = 0;    // connections on the lane; table_lock_
  // The socket's thread fills the inbox; the lane swaps it for `work` (whose items it has
  // handled) and handles what it took.
  std::mutex lock;
  RxBatch inbox;          // lock
  std::size_t bytes = 0;  // received bytes in the inbox; lock
  bool posted = false;    // the lane is on its way to take the inbox; lock
  RxBatch work;           // the lane's strand only
};

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(Endpoint* ep, bool server, Udp::endpoint remote, TlsConfig tls,
                       std::size_t lane)
    : ep_(ep),
      ep_weak_(ep->weak_from_this()),
      lane_(lane),
      strand_(ep->lanes_[lane]->strand),
      ex_(strand_),
      server_(server),
      remote_(std::move(remote)),
      tls_(std::move(tls)),
      ref_(std::make_unique<ConnRef>()),
      timer_(strand_) {
  ref_->self = this;
  ref_->ref.get_conn = &Callbacks::get_conn;
  ref_->ref.user_data = ref_.get();
}

Connection::~Connection() {
  // The connection refers to the session (native handle), so it goes first.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_session_) gnutls_deinit(static_cast<gnutls_session_t>(tls_session_));
}

Result<void> Connection::init(const void* dcid_p, const void* scid_p, std::uint32_t version,
                              const void* odcid_p) {
  const auto* dcid = static_cast<const ngtcp2_cid*>(dcid_p);
  const auto* scid = static_cast<const ngtcp2_cid*>(scid_p);
  const EndpointOptions& o = ep_->opts_;
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::get_new_connection_id;
  cb.remove_connection_id = &Callbacks::remove_connection_id;
  cb.handshake_completed = &Callbacks::handshake_completed;
  cb.stream_open = &Callbacks::stream_open;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
  cb.stream_close = &Callbacks::stream_close;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.extend_max_stream_data = &Callbacks::extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &Callbacks::extend_max_local_streams_bidi;

  const std::uint64_t ts = ep_->now();
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = ts;
  switch (o.limits.cc) {
    case CongestionControl::Cubic:
      st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::Bbr:
      st.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::Bbr2:
      st.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }
  if (!payload_) payload_ = path_payload_for(remote_, o.limits.max_tx_udp_payload);
  st.max_tx_udp_payload_size = payload_->max_udp_payload;
  if (payload_->unshaped) {
    st.no_tx_udp_payload_size_shaping = 1;
    st.no_pmtud = 1;
  }
  st.max_window = o.limits.max_conn_window;
  st.max_stream_window = o.limits.max_stream_window;
  st.handshake_timeout = static_cast<ngtcp2_duration>(o.timeouts.handshake.count());
  st.initial_rtt = static_cast<ngtcp2_duration>(o.timeouts.initial_rtt.count());

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = o.limits.stream_window;
  p.initial_max_stream_data_bidi_remote = o.limits.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = o.limits.conn_window;
  p.initial_max_streams_bidi =
      server_ ? o.limits.server_max_streams_bidi : o.limits.client_max_streams_bidi;
  p.initial_max_streams_uni = o.limits.max_streams_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(o.timeouts.idle.count());
  p.active_connection_id_limit = o.limits.active_connection_id_limit;
  p.max_datagram_frame_size = o.limits.max_datagram_frame_size;
  if (server_) p.original_dcid = *static_cast<const ngtcp2_cid*>(odcid_p);

  Udp::endpoint local = ep_->local_;
  ngtcp2_path path{
      {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
       static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(remote_.data()),
       static_cast<ngtcp2_socklen>(remote_.size())},
      nullptr};
  int rv =
      server_
          ? ngtcp2_conn_server_new(&conn_, dcid, scid, &path, version, &cb, &st, &p, nullptr, this)
          : ngtcp2_conn_client_new(&conn_, dcid, scid, &path, version, &cb, &st, &p, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return fail(liberr("创建 QUIC 连接失败", rv));
  }

  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                               GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return fail("TLS 会话创建失败", {gnutls_strerror(rc)});
  tls_session_ = s;
  if ((rc = gnutls_priority_set(s, tls_.shared->prio)) < 0)
    return fail("TLS 会话创建失败", {gnutls_strerror(rc)});
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(s)
               : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail("TLS 会话创建失败");
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls_.shared->cred)) < 0)
    return fail("TLS 会话创建失败", {gnutls_strerror(rc)});
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(tls_.alpn.data()),
                      static_cast<unsigned>(tls_.alpn.size())};
  // The server refuses any other protocol (no_application_protocol alert).
  if ((rc = gnutls_alpn_set_protocols(s, &alpn, 1, server_ ? GNUTLS_ALPN_MANDATORY : 0)) < 0)
    return fail("TLS 会话创建失败", {gnutls_strerror(rc)});
  if (!server_) {
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, tls_.server_name.data(), tls_.server_name.size());
    gnutls_session_set_verify_function(s, &Callbacks::verify);
  }
  gnutls_session_set_ptr(s, &ref_->ref);
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  ngtcp2_conn_set_keep_alive_timeout(conn_,
                                     static_cast<ngtcp2_duration>(o.timeouts.keep_alive.count()));
  return {};
}

std::uint64_t Connection::unsent_total() const {
  std::uint64_t n = 0;
  for (const auto& [id, s] : streams_)
    if (!s->write_error_) n += s->unsent();
  return n;
}

// Streams that waited for credit hear about it once the peer's windows opened again.
void Connection::notify_credit() {
  for (auto& [id, s] : streams_) {
    if (!s->wants_credit_ || s->send_credit() == 0) continue;
    s->wants_credit_ = false;
    events_.push_back([s] {
      if (auto cb = s->on_acked; cb && !s->closed_) cb();
    });
  }
}

std::shared_ptr<Stream> Connection::stream_for(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::dispatch_events() {
  if (dispatching_) return;
  dispatching_ = true;
  while (!events_.empty()) {
    auto fn = std::move(events_.front());
    events_.pop_front();
    fn();
  }
  dispatching_ = false;
}

void Connection::on_packet(const std::uint8_t* data, std::size_t len, const Udp::endpoint& from) {
  auto keep = shared_from_this();
  if (state_ == State::Closing) {
    // Answer with the saved CONNECTION_CLOSE, less often the longer the peer insists.
    const std::uint64_t n = ++closing_sends_;
    if (ep_ && !close_pkt_.empty() && (n & (n - 1)) == 0)
      ep_->send(close_pkt_.data(), close_pkt_.size(), remote_, 0);
    return;
  }
  if (state_ != State::Open || !conn_ || !ep_) return;
  heard_peer_ = true;
  Udp::endpoint local = ep_->local_;
  Udp::endpoint src = from;
  ngtcp2_path path{
      {reinterpret_cast<ngtcp2_sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
      {reinterpret_cast<ngtcp2_sockaddr*>(src.data()), static_cast<ngtcp2_socklen>(src.size())},
      nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ep_->now());
  if (rv == 0) {
    after_read();
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    Error why = peer_close_reason();
    state_ = State::Draining;
    close_deadline_ = ep_->now() + 3 * ngtcp2_conn_get_pto(conn_);
    dispatch_events();
    enter_closing(why);
    arm_timer();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    dispatch_events();
    enter_closing(Error("连接被丢弃"));
    finish_dead();
    return;
  }
  fail_with(rv);
}

void Connection::after_read() {
  if (handshake_flag_ && !established_) {
    established_ = true;
    if (!server_) {
      // The server chose a protocol we did not offer, or none at all.
      gnutls_datum_t sel{};
      auto* s = static_cast<gnutls_session_t>(tls_session_);
      if (gnutls_alpn_get_selected_protocol(s, &sel) != 0 ||
          std::string_view(reinterpret_cast<const char*>(sel.data), sel.size) != tls_.alpn) {
        tls_error_ = Error("对端不支持应用协议 " + tls_.alpn);
        established_ = false;
        close_with_error(*tls_error_, true, 0, false);
        return;
      }
    }
    handshake_reported_ = true;
    events_.push_front([this] {
      if (auto cb = std::move(on_handshake)) cb(Result<void>{});
    });
  }
  notify_credit();
  dispatch_events();
  schedule_write();
}

Error Connection::peer_close_reason() const {
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn_, &e);
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (e.error_code == 0 && reason.empty()) return Error("对端关闭了连接");
    return Error("对端关闭了连接",
                 {"应用错误码 " + hex_code(e.error_code) + (reason.empty() ? "" : " " + reason)});
  }
  if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code < NGTCP2_CRYPTO_ERROR + 256) {
    const char* name = gnutls_alert_get_name(
        static_cast<gnutls_alert_description_t>(e.error_code - NGTCP2_CRYPTO_ERROR));
    return Error("对端关闭了连接", {std::string("TLS 告警 ") + (name ? name : "?") + " (" +
                                    hex_code(e.error_code) + ")"});
  }
  if (e.error_code == 0) return Error("对端关闭了连接");
  return Error("对端关闭了连接",
               {"传输错误码 " + hex_code(e.error_code) + (reason.empty() ? "" : " " + reason)});
}

void Connection::fail_with(int rv) {
  ngtcp2_connection_close_error e;
  Error why = liberr("QUIC 连接出错", rv);
  if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
    if (tls_error_) {
      why = *tls_error_;
    } else {
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      why = Error("TLS 握手失败", {std::string("TLS 告警 ") + (name ? name : "?")});
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
  }
  dispatch_events();
  if (state_ != State::Open) return;  // a callback closed it meanwhile
  // Write the close frame for the error that ngtcp2 chose.
  if (send_close_frame(e, why)) return;
  enter_closing(why);
  finish_dead();
}

bool Connection::send_close_frame(const ngtcp2_connection_close_error& e, const Error& why) {
  if (!ep_ || !conn_) return false;
  Bytes pkt(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, pkt.data(), pkt.size(), &e,
                                              ep_->now());
  if (n <= 0) return false;
  pkt.resize(static_cast<std::size_t>(n));
  close_pkt_ = std::move(pkt);
  ep_->send(close_pkt_.data(), close_pkt_.size(), remote_, 0);
  state_ = State::Closing;
  close_deadline_ = ep_->now() + 3 * ngtcp2_conn_get_pto(conn_);
  enter_closing(why);
  arm_timer();
  return true;
}

void Connection::close(std::uint64_t app_code, std::string_view reason) {
  if (state_ != State::Open || !conn_) return;
  close_with_error(Error("本端关闭了连接"), true, app_code, true, reason);
}

void Connection::close_with_error(const Error& why, bool send_close, std::uint64_t code,
                                  bool app_error, std::string_view reason) {
  auto keep = shared_from_this();
  if (send_close && ep_ && conn_) {
    ngtcp2_connection_close_error e;
    // ngtcp2 only points at the reason; it is copied into the frame while it is written.
    if (app_error)
      ngtcp2_connection_close_error_set_application_error(
          &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    else
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &e, static_cast<std::uint8_t>(GNUTLS_A_NO_APPLICATION_PROTOCOL), nullptr, 0);
    if (send_close_frame(e, why)) return;
  }
  enter_closing(why);
  finish_dead();
}

// Tells the user once, and fails every stream; the connection object lingers for the
// closing or draining period only to answer the peer.
void Connection::enter_closing(const Error& why) {
  if (closing_reason_) return;
  closing_reason_ = why;
  if (state_ == State::Open) state_ = State::Dead;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->close_with(why);
  if (!established_ && !handshake_reported_) {
    handshake_reported_ = true;
    if (auto cb = std::move(on_handshake)) cb(fail(why));
  } else if (auto cb = std::move(on_closed)) {
    cb(why);
  }
  on_stream = nullptr;
}

void Connection::finish_dead() {
  if (state_ == State::Dead && !ep_) return;
  state_ = State::Dead;
  timer_.cancel();
  timer_at_ = UINT64_MAX;
  if (ep_) {
    for (auto& cid : cids_) ep_->unregister_cid(cid.data(), cid.size());
    cids_.clear();
    ep_->remove_connection(this);
  }
}

void Connection::drop_stream(std::int64_t id, const std::optional<Error>& why) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second;
  streams_.erase(it);
  s->close_with(why);
}

Result<std::shared_ptr<Stream>> Connection::open_stream() {
  if (state_ != State::Open || !conn_) return fail("连接已关闭");
  if (!established_) return fail("连接尚未建立");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return fail(liberr("打开流失败", rv));
  std::shared_ptr<Stream> s(new Stream(this, id, ex_));
  streams_[id] = s;
  return s;
}

void Connection::schedule_write() {
  if (write_scheduled_ || state_ != State::Open || !ep_) return;
  write_scheduled_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(strand_, [weak, wep = ep_weak_] {
    auto ep = wep.lock();  // held while the pass runs (see ep_weak_)
    if (auto c = weak.lock()) {
      c->write_scheduled_ = false;
      if (ep) c->write_now();
    }
  });
}

Stream* Connection::next_writable(std::size_t& cursor) {
  if (streams_.empty()) return nullptr;
  auto wants = [](const Stream* s) {
    if (s->blocked_ || s->write_error_ || s->closed_) return false;
    return s->unsent() > 0 || (s->fin_ && !s->fin_sent_);
  };
  // Three turns in four go to the oldest stream that has something to send, so that the
  // parallel ranges of one file arrive nearly in order and the reader's digest, which must take
  // the file in order, keeps up with them instead of finding three quarters of the file still
  // to hash after the last byte (measured: the loopback fetch of one large file gained a
  // quarter; more turns for the oldest gained less, since its unacknowledged pieces are capped
  // and the others fill the gaps anyway). The fourth goes round robin, so no stream waits for
  // another to end.
  constexpr unsigned kRotateEvery = 4;
  if (++turns_ % kRotateEvery != 0) {
    for (auto& [id, sp] : streams_)
      if (wants(sp.get())) return sp.get();
    return nullptr;
  }
  // Round robin by stream id, starting after the last one served.
  auto it = streams_.upper_bound(static_cast<std::int64_t>(cursor) - 1);
  for (std::size_t n = 0; n < streams_.size(); ++n, ++it) {
    if (it == streams_.end()) it = streams_.begin();
    Stream* s = it->second.get();
    if (wants(s)) {
      cursor = static_cast<std::size_t>(s->id_ + 1);
      return s;
    }
  }
  return nullptr;
}

namespace {

// The packets of one write pass that leave in one send (GSO): one destination, all of the
// first packet's size except a shorter last one.
class PacketBatch {
 public:
  PacketBatch(std::vector<std::uint8_t>& buf, std::size_t max_pkts, Udp::endpoint to)
      : buf_(buf), max_pkts_(max_pkts), to_(std::move(to)) {}

  // Where the next packet is written.
  std::uint8_t* room() { return buf_.data() + used_; }
  // A larger packet (a PMTUD probe) or one for another path cannot join the batch.
  bool fits(std::size_t len, const Udp::endpoint& to) const {
    return npkts_ == 0 || (len <= gsolen_ && to == to_);
  }
  // Takes the packet written at room(); true when the batch is complete and must go now.
  bool add(std::size_t len, const Udp::endpoint& to) {
    if (npkts_ == 0) {
      gsolen_ = len;
      to_ = to;
    }
    used_ += len;
    ++npkts_;
    return len < gsolen_ || npkts_ >= max_pkts_;
  }
  // Sends the batch through `send` (false: the socket is full) and empties it; a packet
  // written at room() meanwhile moves to the front, to start the next batch.
  template <class Send>
  bool flush(Send&& send, std::size_t pending = 0) {
    bool ok = true;
    if (used_) ok = send(buf_.data(), used_, to_, npkts_ > 1 ? gsolen_ : 0);
    if (pending) std::memmove(buf_.data(), buf_.data() + used_, pending);
    used_ = npkts_ = 0;
    return ok;
  }

 private:
  std::vector<std::uint8_t>& buf_;
  std::size_t max_pkts_;
  Udp::endpoint to_;
  std::size_t used_ = 0, npkts_ = 0, gsolen_ = 0;
};

// Where ngtcp2 wants the packet to go (the peer may have moved, or a path is being probed).
Udp::endpoint path_remote(const ngtcp2_path_storage& ps, const Udp::endpoint& fallback) {
  Udp::endpoint to = fallback;
  if (ps.path.remote.addrlen > 0 && ps.path.remote.addrlen <= to.capacity()) {
    std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
    to.resize(ps.path.remote.addrlen);
  }
  return to;
}

}  // namespace

std::size_t Stream::unsent_vectors(ngtcp2_vec* v, std::size_t cap, std::size_t& total) const {
  std::size_t vcnt = 0;
  total = 0;
  std::uint64_t off = base_;
  for (const auto& chunk : chunks_) {
    const std::uint64_t cend = off + chunk.size();
    if (cend > sent_ && vcnt < cap) {
      const std::size_t skip = sent_ > off ? static_cast<std::size_t>(sent_ - off) : 0;
      v[vcnt].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
      v[vcnt].len = chunk.size() - skip;
      total += v[vcnt].len;
      ++vcnt;
    }
    off = cend;
  }
  return vcnt;
}

std::size_t Connection::batch_limit(std::size_t room) const {
  const std::size_t pktmax = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t pathmax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  return std::max<std::size_t>(
      1, std::min<std::size_t>(
             {ep_->udp_->gso() ? 64u : 1u, (room - pktmax) / pathmax + 1, quantum / pathmax}));
}

bool Connection::on_write_refused(Stream* s, std::ptrdiff_t nw) {
  if (nw == NGTCP2_ERR_WRITE_MORE) return true;
  if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    if (s) s->blocked_ = true;
    return true;
  }
  if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
    // The peer stopped the stream (STOP_SENDING; ngtcp2 reset it). 0.12 has no callback
    // for that, so the writer learns it here. The chunks stay until the stream closes:
    // frames ngtcp2 already built may still point into them.
    if (s) {
      s->blocked_ = true;
      if (!s->write_error_) {
        s->write_error_ = Error("对端停止了接收");
        auto keep_s = streams_.at(s->id_);
        events_.push_back([keep_s] {
          if (auto cb = keep_s->on_acked; cb && !keep_s->closed_) cb();
        });
      }
    }
    return true;
  }
  return false;
}

Connection::PassEnd Connection::write_pass(std::uint64_t ts) {
  static thread_local std::vector<std::uint8_t> buf(65536);
  const std::size_t pktmax = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);  // not the path max
  PacketBatch batch(buf, batch_limit(buf.size()), remote_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  bool blocked = false;
  auto send = [this](const std::uint8_t* d, std::size_t n, const Udp::endpoint& to,
                     std::size_t gso) {
    note_send();
    return ep_->send(d, n, to, gso);
  };
  auto flush = [&](std::size_t pending = 0) {
    if (!batch.flush(send, pending)) blocked = true;
  };
  for (auto& [id, s] : streams_) s->blocked_ = false;
  std::size_t total_pkts = 0;
  for (;;) {
    Stream* s = next_writable(rr_cursor_);
    ngtcp2_vec v[16];
    std::size_t vcnt = 0, total = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id_;
      vcnt = s->unsent_vectors(v, 16, total);
      // FIN only when these vectors carry everything that is left.
      if (s->fin_ && s->sent_ + total == s->end_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize nd = -1;
    ngtcp2_ssize nw = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.room(), pktmax, &nd,
                                                flags, sid, v, vcnt, ts);
    if (s && nd >= 0) {
      s->sent_ += static_cast<std::uint64_t>(nd);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(nd) == total)
        s->fin_sent_ = true;
    }
    if (nw < 0) {
      if (on_write_refused(s, nw)) continue;
      flush();
      fail_with(static_cast<int>(nw));
      return PassEnd::Failed;
    }
    if (nw == 0) break;  // nothing more, or congestion or pacing limited
    const std::size_t len = static_cast<std::size_t>(nw);
    const Udp::endpoint to = path_remote(ps, remote_);
    if (!batch.fits(len, to)) flush(len);  // send the batch first
    ++total_pkts;
    if (batch.add(len, to)) {
      flush();
      if (blocked) break;
      // Give other connections and the receive path a turn after a burst.
      if (total_pkts >= 256) {
        schedule_write();
        break;
      }
    }
  }
  flush();
  return blocked ? PassEnd::Blocked : PassEnd::Done;
}

void Connection::write_now() {
  if (state_ != State::Open || !conn_ || !ep_) return;
  auto keep = shared_from_this();
  if (ep_->blocked()) {
    ep_->wait_writable(this);
    return;
  }
  const std::uint64_t ts = ep_->now();
  const PassEnd end = write_pass(ts);
  if (end == PassEnd::Failed) return;
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (end == PassEnd::Blocked) ep_->wait_writable(this);
  notify_credit();
  dispatch_events();
  arm_timer();
}

void Connection::note_send() {
  if (server_ || heard_peer_) return;
  last_send_ = ep_->now();
}

std::uint64_t Connection::handshake_deadline() const {
  if (server_ || established_ || first_start_ == 0 || !ep_) return UINT64_MAX;
  return first_start_ + static_cast<std::uint64_t>(ep_->opts_.timeouts.handshake.count());
}

std::uint64_t Connection::resend_due_at() const {
  if (server_ || heard_peer_ || last_send_ == 0 || !ep_) return UINT64_MAX;
  return last_send_ + static_cast<std::uint64_t>(ep_->opts_.timeouts.handshake_resend_max.count());
}

void Connection::arm_timer() {
  if (!ep_ || state_ == State::Dead) return;
  std::uint64_t expiry =
      (state_ == State::Open && conn_) ? ngtcp2_conn_get_expiry(conn_) : close_deadline_;
  if (state_ == State::Open) expiry = std::min({expiry, resend_due_at(), handshake_deadline()});
  // Re-arming costs a cancellation and a timerfd update, and every write pass would do it: a
  // timer that fires no later than needed stays, and on_timer() re-arms when it came early.
  if (timer_at_ <= expiry) return;
  const std::uint64_t now = ep_->now();
  const std::uint64_t wait = expiry > now ? expiry - now : 0;
  timer_.expires_after(std::chrono::nanoseconds(wait));
  timer_at_ = expiry;
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait(
      asio::bind_executor(strand_, [weak, wep = ep_weak_](const asio::error_code& ec) {
        if (ec) return;
        auto ep = wep.lock();
        if (!ep) return;
        if (auto c = weak.lock()) {
          c->timer_at_ = UINT64_MAX;
          c->on_timer();
        }
      }));
}

void Connection::on_timer() {
  if (!ep_) return;
  auto keep = shared_from_this();
  const std::uint64_t now = ep_->now();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= close_deadline_)
      finish_dead();
    else
      arm_timer();
    return;
  }
  if (state_ != State::Open) return;
  // The handshake limit counts from the first start, whatever restarts came since.
  if (!server_ && !established_ && now >= handshake_deadline()) {
    dispatch_events();
    enter_closing(Error("握手超时"));
    finish_dead();
    return;
  }
  if (resend_due_at() <= now) {
    restart_handshake();
    return;
  }
  if (now < ngtcp2_conn_get_expiry(conn_)) {  // armed for an earlier deadline than is left now
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    dispatch_events();
    enter_closing(Error(rv == NGTCP2_ERR_IDLE_CLOSE ? "连接空闲超时" : "握手超时"));
    finish_dead();
    return;
  }
  if (rv != 0) {
    fail_with(rv);
    return;
  }
  dispatch_events();
  write_now();
}

// ---------------------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(std::shared_ptr<UdpSocket> socket, EndpointOptions opts)
    : socket_(std::move(socket)), strand_(socket_->executor()), opts_(std::move(opts)) {
  udp_ = std::make_unique<UdpIo>(socket_->native_handle(), opts_.enable_gso);
  const std::size_t n = std::max(1u, opts_.lanes);
  const bool first_on_socket = n == 1 ? !opts_.own_lane_threads : opts_.first_lane_on_socket;
  all_on_socket_ = n == 1 && first_on_socket;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 && first_on_socket) {
      lanes_.push_back(std::make_unique<Lane>(strand_));
      lanes_.back()->on_socket = true;
    } else {
      lanes_.push_back(
          std::make_unique<Lane>(asio::make_strand(lane_thread(first_on_socket ? i - 1 : i))));
    }
  }
}

Result<std::shared_ptr<Endpoint>> Endpoint::create(std::shared_ptr<UdpSocket> socket,
                                                   EndpointOptions opts) {
  if (!socket || !socket->is_open()) return fail("QUIC 端点需要已绑定的 UDP 套接字");
  auto local = socket->local_endpoint();
  if (!local) return std::unexpected(local.error());
  std::shared_ptr<Endpoint> ep(new Endpoint(socket, std::move(opts)));
  ep->local_ = *local;
  if (ep->opts_.enable_gro) ep->gro_ = socket->enable_gro();
  // Larger buffers only help; a kernel that refuses keeps its defaults.
  platform::set_socket_buffers(socket->native_handle(), ep->opts_.limits.socket_buffer);
  std::weak_ptr<Endpoint> weak = ep;
  socket->set_datagram_hook(
      [weak](UdpSocket::Bytes data, const Udp::endpoint& from, UdpSocket::RxBuffer* slot) {
        if (auto e = weak.lock()) e->on_datagram(data.data(), data.size(), from, slot);
      });
  if (!ep->all_on_socket_) {
    socket->set_batch_end_hook([weak] {
      if (auto e = weak.lock()) e->flush_lanes();
    });
  }
  socket->start();
  return ep;
}

Endpoint::~Endpoint() {
  // No work of a connection runs now, on any lane: whatever reaches a lane on its own holds
  // the endpoint while it runs (ep_weak_, the packet batches), and the user's own calls into
  // a connection come from holders of the endpoint.
  for (auto& [raw, c] : conns_) {
    c->timer_.cancel();
    c->ep_ = nullptr;
  }
}

std::size_t Endpoint::connection_count() const {
  std::lock_guard<std::mutex> g(table_lock_);
  return conns_.size();
}

std::size_t Endpoint::pick_lane() {
  if (lanes_.size() == 1) return 0;
  std::lock_guard<std::mutex> g(table_lock_);
  std::size_t best = 0;
  for (std::size_t i = 1; i < lanes_.size(); ++i)
    if (lanes_[i]->load < lanes_[best]->load) best = i;
  return best;
}

bool Endpoint::gso_enabled() const { return udp_->gso(); }
bool Endpoint::gro_enabled() const { return gro_; }
std::uint64_t Endpoint::now() const { return mono_ns(); }

void Endpoint::listen(TlsConfig tls, std::function<void(std::shared_ptr<Connection>)> on_accept) {
  server_tls_ = std::move(tls);
  on_accept_ = std::move(on_accept);
}

Result<void> Connection::start_client() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  gen_cid(scid.data, kCidLen);
  auto r = init(&dcid, &scid, NGTCP2_PROTO_VER_V1, nullptr);
  if (!r) return r;
  if (first_start_ == 0) first_start_ = ep_->now();
  cids_.emplace_back(scid.data, scid.data + kCidLen);
  ep_->register_cid(scid.data, kCidLen, this);
  return {};
}

void Connection::restart_handshake() {
  // A fresh start rather than a copy of the first Initial: a copy keeps its packet number,
  // and the peer's acknowledgement of it would then read as a round trip of many seconds.
  auto keep = shared_from_this();
  for (auto& cid : cids_) ep_->unregister_cid(cid.data(), cid.size());
  cids_.clear();
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_session_) gnutls_deinit(static_cast<gnutls_session_t>(tls_session_));
  tls_session_ = nullptr;
  tls_error_.reset();
  last_send_ = 0;
  if (auto r = start_client(); !r) {
    enter_closing(r.error());
    finish_dead();
    return;
  }
  write_now();
}

Result<std::shared_ptr<Connection>> Endpoint::connect(const Udp::endpoint& to, TlsConfig tls,
                                                      Setup setup) {
  if (stopped_) return fail("QUIC 端点已关闭");
  if (tls.server) return fail("需要客户端 TLS 配置");
  if (closing_.load()) return fail("QUIC 端点已关闭");
  std::shared_ptr<Connection> c(new Connection(this, false, to, std::move(tls), pick_lane()));
  auto r = c->start_client();
  if (!r) return std::unexpected(r.error());
  add_connection(c);
  // The first pass waits for the setup (writes asked for meanwhile join it). The setup runs
  // whatever happens to the endpoint meanwhile: a caller may be waiting on what it sets.
  c->write_scheduled_ = true;
  asio::post(c->strand_, [c, wep = c->ep_weak_, setup = std::move(setup)] {
    auto ep = wep.lock();
    if (setup) setup(c);
    c->write_scheduled_ = false;
    if (ep) c->write_now();
  });
  return c;
}

void Endpoint::shutdown(std::uint64_t app_code, std::string_view reason,
                        std::function<void()> done) {
  if (closing_.exchange(true)) {
    if (done) done();
    return;
  }
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> g(table_lock_);
    for (auto& [raw, c] : conns_) conns.push_back(c);
  }
  // Each connection closes on its own strand; the socket goes once the last one has. Peers
  // hear of the end (CONNECTION_CLOSE) before the socket goes.
  struct Pending {
    std::atomic<std::size_t> left;
    std::function<void()> done;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = conns.size() + 1;
  pending->done = std::move(done);
  auto self = shared_from_this();
  auto one_done = [self, pending] {
    if (pending->left.fetch_sub(1) != 1) return;
    auto last = [self, pending] {
      self->finish_shutdown();
      if (auto cb = std::move(pending->done)) cb();
    };
    asio::dispatch(self->strand_, last);
  };
  for (auto& c : conns) {
    auto job = [c, app_code, why = std::string(reason), one_done] {
      if (c->state_ == Connection::State::Open) c->close(app_code, why);
      c->enter_closing(Error("QUIC 端点已关闭"));
      c->timer_.cancel();
      c->ep_ = nullptr;
      one_done();
    };
    asio::dispatch(c->strand_, std::move(job));
  }
  one_done();
}

void Endpoint::finish_shutdown() {
  stopped_ = true;
  std::map<Connection*, std::shared_ptr<Connection>> conns;
  std::unordered_map<std::string, std::shared_ptr<Connection>, CidHash, std::equal_to<>> cids;
  {
    std::lock_guard<std::mutex> g(table_lock_);
    conns.swap(conns_);
    cids.swap(cids_);
  }
  for (auto& lane : lanes_) {
    std::lock_guard<std::mutex> g(lane->lock);
    for (std::size_t i = 0; i < lane->inbox.used; ++i) lane->inbox.items[i].conn.reset();
    lane->inbox.used = 0;
    lane->bytes = 0;
  }
  socket_->set_datagram_hook(nullptr);
  socket_->set_batch_end_hook(nullptr);
  socket_->close();
}

void Endpoint::on_datagram(const std::uint8_t* data, std::size_t len, const Udp::endpoint& from,
                           UdpSocket::RxBuffer* slot) {
  // A QUIC packet is never shorter than a header with our CID and a tag; punch datagrams
  // are one byte, and STUN messages are recognised by their cookie and length.
  if (len < 1 + kCidLen + 16 || (!(data[0] & 0x80) && is_stun(data, len))) {
    if (on_other_datagram) on_other_datagram({data, len}, from);
    return;
  }
  handle_quic(data, len, from, slot);
}

void Endpoint::handle_quic(const std::uint8_t* data, std::size_t len, const Udp::endpoint& from,
                           UdpSocket::RxBuffer* slot) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  std::shared_ptr<Connection> known;
  {
    std::lock_guard<std::mutex> g(table_lock_);
    auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) known = it->second;
  }
  if (known) {
    deliver(known, data, len, from, slot);
    return;
  }
  if (closing_.load() || !server_tls_ || !(data[0] & 0x80)) return;
  if (connection_count() >= opts_.limits.max_server_connections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::shared_ptr<Connection> c(new Connection(this, true, from, *server_tls_, pick_lane()));
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  gen_cid(scid.data, kCidLen);
  if (!c->init(&hd.scid, &scid, hd.version, &hd.dcid)) return;
  c->cids_.emplace_back(scid.data, scid.data + kCidLen);
  c->cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  register_cid(scid.data, kCidLen, c.get());
  register_cid(hd.dcid.data, hd.dcid.datalen, c.get());
  add_connection(c);
  // The connection has run nowhere yet: its callbacks may be set here, before its first
  // packet goes to its lane.
  if (on_accept_) on_accept_(c);
  deliver(c, data, len, from, slot);
}

void Endpoint::deliver(const std::shared_ptr<Connection>& c, const std::uint8_t* data,
                       std::size_t len, const Udp::endpoint& from, UdpSocket::RxBuffer* slot) {
  Lane& lane = *lanes_[c->lane_];
  if (lane.on_socket) {
    c->on_packet(data, len, from);
    return;
  }
  std::unique_lock<std::mutex> g(lane.lock);
  RxBatch& b = lane.inbox;
  // A datagram that goes over whole holds a whole receive buffer.
  const bool whole = slot && len >= kSwapMin;
  const std::size_t held = whole ? UdpSocket::kRxBufferSize : len;
  if (lane.bytes + held > kLaneBacklogBytes || b.used >= kLaneBacklogPackets) {
    lane_overflows_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (b.used == b.items.size()) b.items.emplace_back();
  RxBatch::Item& item = b.items[b.used++];
  item.conn = c;
  item.from = from;
  item.len = len;
  item.whole = whole;
  if (item.whole) {
    // The socket's buffer goes to the lane as it is; the one the item held before takes its
    // place for the next receive.
    if (!item.buffer) item.buffer = UdpSocket::RxBuffer(new std::uint8_t[UdpSocket::kRxBufferSize]);
    std::swap(item.buffer, *slot);
  } else {
    item.data.assign(data, data + len);  // into the recycled buffer's capacity
  }
  lane.bytes += held;
  if (b.used % kLaneBatchMax == 0) {
    g.unlock();
    flush_lane(lane);
  }
}

void Endpoint::flush_lanes() {
  for (auto& lane : lanes_) flush_lane(*lane);
}

void Endpoint::flush_lane(Lane& lane) {
  {
    std::lock_guard<std::mutex> g(lane.lock);
    if (lane.posted || lane.inbox.used == 0) return;
    lane.posted = true;
  }
  asio::post(lane.strand, [self = shared_from_this(), lane = &lane] {
    RxBatch& b = lane->work;
    {
      std::lock_guard<std::mutex> g(lane->lock);
      std::swap(b, lane->inbox);
      lane->bytes = 0;
      lane->posted = false;
    }
    for (std::size_t i = 0; i < b.used; ++i) {
      RxBatch::Item& item = b.items[i];
      item.conn->on_packet(item.whole ? item.buffer.get() : item.data.data(), item.len, item.from);
      item.conn.reset();
    }
    b.used = 0;
  });
}

bool Endpoint::send(const std::uint8_t* data, std::size_t len, const Udp::endpoint& to,
                    std::size_t gso) {
  if (stopped_.load()) return true;
  std::lock_guard<std::mutex> g(send_lock_);
  return udp_->send(data, len, to, gso);
}

bool Endpoint::blocked() const {
  std::lock_guard<std::mutex> g(send_lock_);
  return udp_->blocked();
}

void Endpoint::wait_writable(Connection* c) {
  {
    std::lock_guard<std::mutex> g(send_lock_);
    const bool first = waiting_writable_.empty();
    waiting_writable_.push_back(c->weak_from_this());
    if (!first) return;
  }
  std::weak_ptr<Endpoint> weak = weak_from_this();
  socket_->async_wait_writable([weak](std::error_code ec) {
    auto self = weak.lock();
    if (!self || self->stopped_.load() || ec == asio::error::operation_aborted) return;
    std::vector<std::weak_ptr<Connection>> waiting;
    bool drained;
    {
      std::lock_guard<std::mutex> g(self->send_lock_);
      waiting.swap(self->waiting_writable_);
      drained = self->udp_->flush_queue();
    }
    for (auto& w : waiting) {
      auto c = w.lock();
      if (!c) continue;
      if (!drained) {
        // Still full: wait again on behalf of everybody.
        self->wait_writable(c.get());
        continue;
      }
      // The connection's write state belongs to its lane.
      asio::post(c->strand_, [w] {
        if (auto c2 = w.lock()) c2->schedule_write();
      });
    }
  });
}

void Endpoint::register_cid(const std::uint8_t* cid, std::size_t len, Connection* c) {
  auto sp = c->shared_from_this();
  std::lock_guard<std::mutex> g(table_lock_);
  cids_[cid_key(cid, len)] = std::move(sp);
}

void Endpoint::unregister_cid(const std::uint8_t* cid, std::size_t len) {
  std::shared_ptr<Connection> gone;  // released outside the lock
  std::lock_guard<std::mutex> g(table_lock_);
  auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(cid), len));
  if (it == cids_.end()) return;
  gone = std::move(it->second);
  cids_.erase(it);
}

void Endpoint::add_connection(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> g(table_lock_);
  conns_[c.get()] = c;
  ++lanes_[c->lane_]->load;
}

void Endpoint::remove_connection(Connection* c) {
  std::shared_ptr<Connection> keep;
  {
    std::lock_guard<std::mutex> g(table_lock_);
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    keep = std::move(it->second);
    conns_.erase(it);
    --lanes_[c->lane_]->load;
  }
  c->ep_ = nullptr;
  // Release on a later turn: the caller may still be inside the connection's own code.
  asio::post(c->strand_, [keep] {});
}

}  // namespace zyv::varo::quic
