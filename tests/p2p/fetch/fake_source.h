// An in-memory source for the fetching side: serves "file" requests from byte strings, with
// the faults a real seed can show (wrong bytes, short replies, stalls, extra bytes, a closed
// connection, a small stream limit). Thread-safe: requests of one download run in parallel.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "transport/range_stream.h"
#include "transport/records.h"

namespace zyv::varo::testing {

// Plays a seed in memory, so the fetching side can be tested without a network. A test fills a
// FakeServer and hands out FakeConn objects that share it; open_stream reserves a slot and returns
// a FakeStream, write_all turns the request line into a prepared reply, and read_some hands that
// reply out in pieces. The server's mutex guards the shared tables and counters, while a prepared
// reply belongs to its stream alone. Closing a connection sets a flag that its streams share and
// check at the start of their calls.
enum class Fault { None, WrongBytes, Short, Stall, Extra, Text };

struct FakeFile {
  FakeFile() = default;
  FakeFile(std::string d, Fault f = Fault::None, std::size_t after = 0, std::string txt = {})
      : data(std::move(d)), fault(f), short_after(after), text(std::move(txt)) {}
  std::string data;
  Fault fault = Fault::None;
  std::size_t short_after = 0;  // Fault::Short: bytes sent before the end
  std::string text;             // Fault::Text: the whole reply
};

struct FakeServer {
  std::mutex mu;
  std::map<std::uint64_t, FakeFile> files;
  std::vector<std::string> request_lines;
  std::vector<Frame> frames;
  std::size_t open_streams = 0;
  std::size_t max_open_seen = 0;
  // Reaching the limit makes open_stream wait for a slot instead of failing; max_open_seen then
  // tells a test how many streams really overlapped.
  std::size_t stream_limit = 1000;
  std::size_t chunk = 100 * 1024;
  // A pause before every piece of a reply, as a network would make: streams then overlap.
  std::chrono::milliseconds piece_pause{0};
  std::string manifest_reply;  // what a "manifest" request gets
  bool manifest_stall = false;

  void set(std::uint64_t i, FakeFile f) {
    std::lock_guard<std::mutex> g(mu);
    files[i] = std::move(f);
  }
  std::size_t requests() {
    std::lock_guard<std::mutex> g(mu);
    return request_lines.size();
  }
};

class FakeStream : public PeerStream {
 public:
  // Does not count itself: open_stream has already raised open_streams under the lock, and the
  // destructor gives the slot back.
  FakeStream(std::shared_ptr<FakeServer> s, std::shared_ptr<std::atomic<bool>> closed)
      : s_(std::move(s)), closed_(std::move(closed)) {}
  ~FakeStream() override {
    std::lock_guard<std::mutex> g(s_->mu);
    --s_->open_streams;
  }

  asio::awaitable<Result<bool>> write_all(std::string_view data,
                                          std::chrono::nanoseconds) override {
    if (closed_->load()) co_return fail("连接已关闭");
    // A request may arrive in several writes; nothing is parsed or recorded until its newline is
    // there.
    line_.append(data);
    auto nl = line_.find('\n');
    if (nl == std::string::npos) co_return true;
    std::string one = line_.substr(0, nl + 1);
    auto frame = parse_frame(std::string_view(one).substr(0, nl));
    // Held until the return. There is no co_await from here on, so the coroutine is not suspended
    // while it owns the mutex.
    std::lock_guard<std::mutex> g(s_->mu);
    s_->request_lines.push_back(one);
    if (!frame) {
      reply_ = "{\"error\":\"bad\"}\n";
      co_return true;
    }
    s_->frames.push_back(*frame);
    auto it = s_->files.find(frame->i);
    if (frame->t == "manifest") {
      reply_ = s_->manifest_reply;
      stall_ = s_->manifest_stall;
      chunk_ = s_->chunk;
      co_return true;
    }
    // Any other request type leaves the reply empty, so the reader gets End at once.
    if (frame->t != "file") co_return true;
    if (it == s_->files.end()) {
      reply_ = "bad index";
      co_return true;
    }
    const FakeFile& f = it->second;
    std::string body = f.data;
    // Both ends are clamped to the data: with 10 bytes stored, 4..100 gives the 6 bytes 4..10. A
    // "to" not above "from" means up to the end of the file.
    std::uint64_t from = std::min<std::uint64_t>(frame->from, body.size());
    std::uint64_t to =
        frame->to > frame->from ? std::min<std::uint64_t>(frame->to, body.size()) : body.size();
    reply_ = body.substr(from, to - from);
    switch (f.fault) {
      case Fault::WrongBytes:
        // XOR with a nonzero value changes every byte and keeps the length, so a length check
        // alone cannot notice it.
        for (auto& c : reply_) c = static_cast<char>(c ^ 0x5a);
        break;
      case Fault::Short:
        // The minimum keeps resize from growing the reply and padding it with zero bytes.
        reply_.resize(std::min(reply_.size(), f.short_after));
        break;
      case Fault::Extra:
        reply_ += std::string(4096, 'x');
        break;
      case Fault::Text:
        reply_ = f.text;
        break;
      case Fault::Stall:
        // The reply stays prepared, but read_some looks at stall_ first and so never delivers a
        // byte of it.
        stall_ = true;
        break;
      case Fault::None:
        break;
    }
    // Copied while the lock is held, so read_some can work without it.
    chunk_ = s_->chunk;
    pause_ = s_->piece_pause;
    co_return true;
  }

  asio::awaitable<Result<ReadOutcome>> read_some(std::span<std::uint8_t> buf,
                                                 std::chrono::nanoseconds limit) override {
    if (closed_->load()) co_return fail("连接已关闭");
    if (stall_) {
      // Uses up the caller's whole limit before reporting Timeout, as a silent peer would.
      asio::steady_timer t(co_await asio::this_coro::executor, limit);
      co_await t.async_wait(asio::use_awaitable);
      co_return ReadOutcome{ReadStatus::Timeout, 0};
    }
    if (pos_ >= reply_.size()) co_return ReadOutcome{ReadStatus::End, 0};
    if (pause_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, pause_);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The smallest of buffer, remainder and piece size: a 250 KiB reply with 100 KiB pieces and a
    // large buffer arrives as 100, 100 and 50.
    std::size_t n = std::min({buf.size(), reply_.size() - pos_, chunk_});
    std::copy_n(reply_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return ReadOutcome{ReadStatus::Data, n};
  }

 private:
  std::shared_ptr<FakeServer> s_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::string line_;
  std::string reply_;
  std::size_t pos_ = 0;
  std::size_t chunk_ = 100 * 1024;
  std::chrono::milliseconds pause_{0};
  bool stall_ = false;
};

class FakeConn : public PeerConn {
 public:
  explicit FakeConn(std::shared_ptr<FakeServer> s) : s_(std::move(s)) {}

  // Tries for a slot about every 5 ms. Running out of time gives a null stream inside a successful
  // result, while a closed connection gives an error, so callers must tell the two apart. The
  // deadline is checked after the attempt, so a zero limit still gets one try.
  asio::awaitable<Result<std::unique_ptr<PeerStream>>> open_stream(
      std::chrono::nanoseconds limit) override {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (closed_->load()) co_return fail("连接已关闭");
      {
        // The inner block releases the mutex before the sleep; the stream destructor needs it to
        // free a slot.
        std::lock_guard<std::mutex> g(s_->mu);
        if (s_->open_streams < s_->stream_limit) {
          ++s_->open_streams;
          s_->max_open_seen = std::max(s_->max_open_seen, s_->open_streams);
          ++*opened_;
          co_return std::make_unique<FakeStream>(s_, closed_);
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return std::unique_ptr<PeerStream>();
      }
      auto pause = sleep_for(std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
  }
  void close() override { closed_->store(true); }
  bool is_closed() const { return closed_->load(); }
  // Streams opened on this connection.
  int opened() const { return opened_->load(); }

 private:
  std::shared_ptr<FakeServer> s_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zyv::varo::testing
