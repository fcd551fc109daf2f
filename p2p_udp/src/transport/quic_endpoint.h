// The QUIC layer of the peer transfer: an endpoint on one UDP socket, its connections and
// their bidirectional streams. Everything about ngtcp2 stays behind these three classes (a
// move to ngtcp2 1.x changes quic_*.cc only).
//
// Threading: the endpoint itself (receiving, accepting, shutdown) runs on the socket's strand
// (Endpoint::strand, Endpoint::post). Each connection runs on the strand of one lane
// (Connection::executor): its packets are decrypted, its packets written, its timer and every
// callback of it and of its streams run there, and the methods of Connection and Stream must
// be called there too. With one lane (the default) every connection's strand is the socket's,
// so everything runs on that one strand as before; with more (or with one lane on a thread of
// its own, EndpointOptions::own_lane_threads), connections run on threads of their own while
// the socket's thread keeps the receive loop and hands each datagram to its connection's lane.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tls/tls_config.h"
#include "transport/path_payload.h"
#include "transport/quic_params.h"
#include "transport/udp_socket.h"
#include "zyv/error.h"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
struct ngtcp2_vec;

namespace zyv::varo::quic {

class Connection;
class Endpoint;
class UdpIo;

using Bytes = std::vector<std::uint8_t>;
using Udp = asio::ip::udp;

// Gives a buffer that Stream::on_bytes handed over back for the next received packet of this
// thread: a fresh allocation per packet showed in the receive profile. Any thread.
void recycle(Bytes&& b);

// A buffer of `n` bytes for Stream::write whose bytes are whatever they were (the caller fills
// it): a stream gives the buffers written to it back to its thread's pool once the peer has
// acknowledged them, and this takes one from there when it can. Zero-filling and faulting in a
// fresh 256 KiB piece for every read of a file reply showed in the seed's profile.
Bytes send_buffer(std::size_t n);

// One bidirectional stream. Owned by its connection until both sides are closed; a
// shared_ptr kept by the user stays valid afterwards and its methods then do nothing.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  std::int64_t id() const { return id_; }
  // The strand that the stream's callbacks run on (its connection's; for the user's own
  // timers).
  const asio::any_io_executor& executor() const { return ex_; }

  // Received bytes, in order; `fin` is true with the last (possibly empty) piece.
  std::function<void(std::span<const std::uint8_t>, bool fin)> on_data;
  // The same for a reader that keeps the bytes: they are handed over instead of lent, which
  // saves a copy and an allocation per packet. When set, on_data is not called.
  std::function<void(Bytes&&, bool fin)> on_bytes;
  // A reader that waits with an empty buffer may lend it (lend): received bytes are then
  // copied straight into it while it has room, instead of into a packet buffer that the
  // reader copies again, and on_lent reports each arrival (`fin` with the last byte).
  // Bytes that do not fit go to on_bytes/on_data as before, so they follow the lent ones.
  // reclaim_loan() ends the loan and gives the number of bytes in the buffer; nothing is
  // written into it afterwards. A loan is refused (lend returns false) while received bytes
  // are still on their way to on_bytes/on_data, since later bytes would overtake them.
  bool lend(std::span<std::uint8_t> buf);
  std::size_t reclaim_loan();
  std::size_t lent_bytes() const { return loan_used_; }
  std::function<void(bool fin)> on_lent;
  // Room to write more: bytes handed over earlier were acknowledged (buffered() went
  // down), or flow-control credit came after want_credit().
  std::function<void()> on_acked;
  // The peer abandoned its send side (RESET_STREAM): no more data will come.
  std::function<void(const Error&)> on_read_error;
  // The stream has ended: nullopt after a clean end of both sides, else why (the peer reset
  // or stopped it, the connection was lost). Called once; no callback follows it.
  std::function<void(const std::optional<Error>&)> on_closed;

  // Hands bytes to the transport (copied; kept until acknowledged). Fails once the send
  // side is finished, reset, or stopped by the peer.
  Result<void> write(std::span<const std::uint8_t> data);
  Result<void> write(Bytes&& data);
  // Ends the send side normally after what was written.
  void finish();
  // Tells the peer we read no more (STOP_SENDING); later data is dropped.
  void stop_reading(std::uint64_t app_code = 0);
  // Abandons the send side (RESET_STREAM).
  void reset(std::uint64_t app_code = 0);
  // From now on the stream's flow-control credit for received bytes comes back only through
  // give_credit, once the reader has taken them, so a reader that falls behind holds the sender
  // back instead of letting the received bytes pile up (at most one stream window each). The
  // connection's credit still comes back on receipt: bytes of a stream that ends before its
  // reader took them would otherwise shrink the connection's window for good.
  void hold_credit() { holds_credit_ = true; }
  void give_credit(std::uint64_t n);

  // Bytes written and not yet acknowledged by the peer.
  std::size_t buffered() const { return static_cast<std::size_t>(end_ - acked_); }
  // Bytes written and not yet handed to a packet.
  std::size_t unsent() const { return static_cast<std::size_t>(end_ - sent_); }
  // Bytes the peer's stream and connection windows let us send beyond what is buffered.
  std::uint64_t send_credit() const;
  // Asks for on_acked once send_credit() is above zero again.
  void want_credit() { wants_credit_ = true; }
  // The connection's congestion window in bytes (0 once the stream is closed), and the
  // number of its streams that share it: what the path takes per round trip.
  std::uint64_t congestion_window() const;
  std::size_t streams_sharing() const;
  // Set when the peer stopped the stream or the connection failed; writes fail with it.
  const std::optional<Error>& write_error() const { return write_error_; }
  bool finished() const { return fin_; }
  bool closed() const { return closed_; }

 private:
  friend class Connection;
  Stream(Connection* c, std::int64_t id, asio::any_io_executor ex)
      : conn_(c), id_(id), ex_(std::move(ex)) {}
  void acked_to(std::uint64_t off);
  // Vectors over the bytes not yet handed to a packet (at most `cap`); `total` their length.
  std::size_t unsent_vectors(ngtcp2_vec* v, std::size_t cap, std::size_t& total) const;
  void close_with(const std::optional<Error>& e);

  Connection* conn_;  // null once closed
  std::int64_t id_;
  asio::any_io_executor ex_;
  std::deque<Bytes> chunks_;  // chunks_[0] starts at base_
  std::uint64_t base_ = 0, acked_ = 0, sent_ = 0, end_ = 0;
  bool fin_ = false, fin_sent_ = false, read_closed_ = false, closed_ = false;
  bool reset_by_peer_ = false;
  bool wants_credit_ = false;
  bool holds_credit_ = false;
  bool blocked_ = false;  // flow-control blocked in the current write pass
  std::span<std::uint8_t> loan_;
  std::size_t loan_used_ = 0;
  std::size_t bytes_events_ = 0;  // received pieces queued for on_bytes/on_data, not yet run
  std::optional<Error> write_error_;
};

// One QUIC connection, client or server side.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_server() const { return server_; }
  const Udp::endpoint& remote() const { return remote_; }
  // The strand of the connection's lane: every callback of the connection and of its streams
  // runs there, and its methods and its streams' are to be called there. Any thread.
  const asio::any_io_executor& executor() const { return ex_; }
  bool established() const { return established_; }
  bool closed() const { return state_ != State::Open; }

  // Handshake result: ok, or why it failed (pin mismatch, protocol refused, timeout, ...).
  std::function<void(const Result<void>&)> on_handshake;
  // A stream the peer opened (server side).
  std::function<void(std::shared_ptr<Stream>)> on_stream;
  // The connection has ended; after a failed handshake only on_handshake is called.
  std::function<void(const Error&)> on_closed;

  // The peer raised its limit on streams we may open (after open_stream failed on it).
  std::function<void()> on_streams_available;

  // Opens a bidirectional stream; only after the handshake, within the peer's stream limit
  // (beyond it the error is "打开流失败: ERR_STREAM_ID_BLOCKED"; wait for on_streams_available).
  Result<std::shared_ptr<Stream>> open_stream();
  // Closes with an application error code (0: done) and a reason text for the peer.
  void close(std::uint64_t app_code = 0, std::string_view reason = {});

  // Stream bytes written by the user and not yet put into packets, over all streams.
  std::uint64_t unsent_total() const;
  // Number of streams that are open right now.
  std::size_t stream_count() const { return streams_.size(); }

 private:
  friend class Endpoint;
  friend class Stream;
  enum class State { Open, Closing, Draining, Dead };
  struct Callbacks;

  Connection(Endpoint* ep, bool server, Udp::endpoint remote, TlsConfig tls, std::size_t lane);
  Result<void> init(const void* dcid, const void* scid, std::uint32_t version, const void* odcid);
  void on_packet(const std::uint8_t* data, std::size_t len, const Udp::endpoint& from);
  void after_read();
  void on_timer();
  void arm_timer();
  // When the handshake starts afresh (UINT64_MAX: not once we heard the peer, nor as a
  // server).
  std::uint64_t resend_due_at() const;
  void note_send();
  std::uint64_t handshake_deadline() const;
  // Client side: new CIDs, a new ngtcp2 connection and TLS session, registered.
  Result<void> start_client();
  void restart_handshake();
  void schedule_write();
  void write_now();
  // One write pass: packets until ngtcp2 has nothing more, the socket is full or a burst
  // is done; sent in GSO batches.
  enum class PassEnd { Done, Blocked, Failed };
  PassEnd write_pass(std::uint64_t ts);
  // How many packets one send may carry, for a send buffer of `room` bytes.
  std::size_t batch_limit(std::size_t room) const;
  // A stream-level refusal of writev_stream (the pass goes on): true; else false.
  bool on_write_refused(Stream* s, std::ptrdiff_t nw);
  void fail_with(int liberr);
  void close_with_error(const Error& why, bool send_close, std::uint64_t app_code, bool app_error,
                        std::string_view reason = {});
  // Writes and sends the close frame `e`; true when the connection now waits out its closing
  // period (three PTOs) before it is dropped.
  bool send_close_frame(const ngtcp2_connection_close_error& e, const Error& why);
  void enter_closing(const Error& why);
  void finish_dead();
  void drop_stream(std::int64_t id, const std::optional<Error>& why);
  Stream* next_writable(std::size_t& cursor);
  std::shared_ptr<Stream> stream_for(std::int64_t id);
  Error peer_close_reason() const;

  // Null once the endpoint dropped the connection. Work that reaches the lane on its own (a
  // timer, a write turn) holds the endpoint through ep_weak_ meanwhile, so that the endpoint
  // cannot go away under it on another thread.
  Endpoint* ep_;
  std::weak_ptr<Endpoint> ep_weak_;
  std::size_t lane_;
  asio::strand<asio::any_io_executor> strand_;
  asio::any_io_executor ex_;  // strand_, type-erased for the users
  bool server_;
  Udp::endpoint remote_;
  TlsConfig tls_;
  ngtcp2_conn* conn_ = nullptr;
  void* tls_session_ = nullptr;  // gnutls_session_t
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  State state_ = State::Open;
  bool established_ = false;
  bool handshake_flag_ = false;
  bool handshake_reported_ = false;
  bool write_scheduled_ = false;
  std::optional<Error> tls_error_;  // the pin or ALPN check's own error
  std::optional<Error> closing_reason_;
  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
  // User callbacks are run after ngtcp2 returns, never from inside its callbacks.
  std::deque<std::function<void()>> events_;
  bool dispatching_ = false;
  void dispatch_events();
  void notify_credit();
  std::vector<std::vector<std::uint8_t>> cids_;  // every CID registered for us
  Bytes close_pkt_;
  asio::steady_timer timer_;
  std::uint64_t timer_at_ = UINT64_MAX;  // deadline the pending wait is armed for
  std::uint64_t close_deadline_ = 0;
  std::size_t rr_cursor_ = 0;
  unsigned turns_ = 0;  // picks of next_writable, for its share of round-robin turns
  std::uint64_t closing_sends_ = 0;
  // When anything last left, until the first packet from the peer arrives.
  std::uint64_t last_send_ = 0;
  std::uint64_t first_start_ = 0;
  bool heard_peer_ = false;
  // The datagram size for remote_, looked up once (a restarted handshake keeps it).
  std::optional<PathPayload> payload_;
};

struct EndpointOptions {
  Limits limits;
  Timeouts timeouts;
  bool enable_gso = true;
  bool enable_gro = true;
  // Threads that run the connections. 1: all of them on the socket's strand. N > 1: N lanes,
  // each a strand on a thread of its own (shared by the endpoints of the process), and each
  // new connection goes to the lane with the fewest; the socket's thread then only receives
  // and hands over. The one socket stays: its NAT mapping is the address peers know.
  unsigned lanes = 1;
  // One lane on a thread of its own, not on the socket's strand: the decryption of a single
  // connection then runs beside the receiving instead of taking turns with it.
  bool own_lane_threads = false;
  // With N > 1 lanes: the first is the socket's own strand and the others threads of their
  // own. A server's first connection then needs no hand-over between threads (which a run of
  // small files pays for every request), while further ones run beside it.
  bool first_lane_on_socket = false;
};

// A QUIC endpoint on the run's shared UDP socket: it takes the socket's datagram hook (every
// datagram that is not STUN), sends through the socket's descriptor and runs on the socket's
// strand, its connections on their lanes. Datagrams too short for QUIC (the one-byte punches)
// go to `on_other_datagram`.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // Takes the socket over (it must be open and bound) and starts its receive loop.
  static Result<std::shared_ptr<Endpoint>> create(std::shared_ptr<UdpSocket> socket,
                                                  EndpointOptions opts = {});
  ~Endpoint();

  // Accepts incoming connections with `tls` (a server configuration). `on_accept` is called
  // when a connection attempt arrives, before its handshake completes.
  void listen(TlsConfig tls, std::function<void(std::shared_ptr<Connection>)> on_accept);
  // Starts a client connection to `to`; its on_handshake tells the result. `setup` sets its
  // callbacks: it runs on the connection's strand before the first packet leaves, so no answer
  // can come before them (callbacks set from elsewhere after this returns can miss a fast
  // handshake).
  using Setup = std::function<void(const std::shared_ptr<Connection>&)>;
  Result<std::shared_ptr<Connection>> connect(const Udp::endpoint& to, TlsConfig tls, Setup setup);
  // Stops reading, closes every open connection with `app_code` and `reason` (the peers
  // hear of it) and releases the socket. Connections on other lanes are closed on their own
  // strands; `done` runs (on strand()) once all of them are and the socket is released,
  // right away when every connection is on this strand.
  void shutdown(std::uint64_t app_code = 0, std::string_view reason = {},
                std::function<void()> done = {});

  Udp::endpoint local_endpoint() const { return local_; }
  const EndpointOptions& options() const { return opts_; }
  const Strand& strand() const { return strand_; }
  void post(std::function<void()> fn) { asio::post(strand_, std::move(fn)); }
  std::size_t connection_count() const;
  std::size_t lane_count() const { return lanes_.size(); }
  // Datagrams dropped because their lane had fallen too far behind (its inbox was full).
  std::uint64_t lane_overflows() const { return lane_overflows_.load(std::memory_order_relaxed); }
  bool gso_enabled() const;
  bool gro_enabled() const;

  std::function<void(std::span<const std::uint8_t>, const Udp::endpoint&)> on_other_datagram;

 private:
  friend class Connection;
  Endpoint(std::shared_ptr<UdpSocket> socket, EndpointOptions opts);
  struct Lane;
  struct RxBatch;
  // `slot`: the socket's receive buffer that holds exactly this datagram, which a lane may
  // take in exchange for one of its own (UdpSocket::DatagramHook), or null.
  void on_datagram(const std::uint8_t* data, std::size_t len, const Udp::endpoint& from,
                   UdpSocket::RxBuffer* slot);
  void handle_quic(const std::uint8_t* data, std::size_t len, const Udp::endpoint& from,
                   UdpSocket::RxBuffer* slot);
  // Delivers a packet to its connection: at once on this strand, or into its lane's batch.
  void deliver(const std::shared_ptr<Connection>& c, const std::uint8_t* data, std::size_t len,
               const Udp::endpoint& from, UdpSocket::RxBuffer* slot);
  // Hands every lane's gathered packets over, one post per lane (socket strand).
  void flush_lanes();
  void flush_lane(Lane& lane);
  std::size_t pick_lane();
  void finish_shutdown();
  // Returns false when the socket is full; the caller keeps its data and waits.
  bool send(const std::uint8_t* data, std::size_t len, const Udp::endpoint& to, std::size_t gso);
  bool blocked() const;
  void wait_writable(Connection* c);
  void register_cid(const std::uint8_t* cid, std::size_t len, Connection* c);
  void unregister_cid(const std::uint8_t* cid, std::size_t len);
  void add_connection(const std::shared_ptr<Connection>& c);
  void remove_connection(Connection* c);
  std::uint64_t now() const;

  std::shared_ptr<UdpSocket> socket_;
  Strand strand_;
  Udp::endpoint local_;
  EndpointOptions opts_;
  std::optional<TlsConfig> server_tls_;  // socket strand only
  std::function<void(std::shared_ptr<Connection>)> on_accept_;
  // Connections' strands; with one lane, lanes_[0] is strand_ itself.
  std::vector<std::unique_ptr<Lane>> lanes_;

  // `table_lock_` guards the CID table, the connection set and the lanes' counts: lanes
  // register and retire CIDs and drop connections while the socket's thread looks CIDs up
  // and accepts. Held only for the map operation itself, never around a call out.
  mutable std::mutex table_lock_;
  // Looked up with a string_view per packet: a 16-byte CID does not fit a short string, so
  // a std::string key would cost an allocation for every datagram.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<Connection>, CidHash, std::equal_to<>> cids_;
  std::map<Connection*, std::shared_ptr<Connection>> conns_;

  // `send_lock_` guards the socket's send side: UdpIo's queue for a full socket and the
  // connections waiting for it to drain. sendmsg itself is safe from several threads; the
  // queue and the "blocked" state around it are not, and a packet must not overtake the
  // queue.
  mutable std::mutex send_lock_;
  std::unique_ptr<UdpIo> udp_;
  std::vector<std::weak_ptr<Connection>> waiting_writable_;

  std::atomic<bool> closing_{false};  // shutdown began: no new connections
  std::atomic<bool> stopped_{false};  // the socket is released: nothing is sent any more
  bool gro_ = false;
  bool all_on_socket_ = true;  // the one lane is strand_ itself
  std::atomic<std::uint64_t> lane_overflows_{0};
};

}  // namespace zyv::varo::quic
