/*
 * Runs an HTTP server on a background thread, with one catch-all handler for GET and POST. The
 * handler records the request and copies the test's settings under one lock, then answers by
 * priority: an active fault, a fixed reply for the path, an announce, and last the other built-in
 * paths. Announces build up units in memory, which manifest requests read back. The setters take
 * the same mutex, so a test can change the behaviour while the server runs.
 */
#include "doubles/tracker/fake_tracker.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace zyv::test {

FakeTracker::FakeTracker(std::string host)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  // Registers an announcer under mu_ and gives the reply body.
  auto announce_locked = [this](const httplib::Request& req) -> std::string {
    // With exceptions turned off, broken JSON comes back as a discarded value. A field of the
    // wrong type still throws in the `value()` calls below, and the handler logs the request
    // before passing that exception on.
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("id")) {
      return R"({"ok":false,"error":"bad announce"})";
    }
    const std::string id = j.value("id", "");
    const std::string addr = req.remote_addr + ":" + std::to_string(j.value("port", 0));
    nlohmann::json peer = {{"addr", addr},
                           {"priv_ip", nlohmann::json::array()},
                           {"cert_fp", j.value("cert_fp", "")},
                           {"seen", "just now"},
                           {"dev", j.value("dev", "")}};
    for (const auto& ip : j.value("priv_ip", nlohmann::json::array())) {
      peer["priv_ip"].push_back(ip.get<std::string>() + ":" + std::to_string(j.value("port", 0)));
    }
    nlohmann::json others = nlohmann::json::array();
    // Creates the unit on the first announce, even an incomplete one, so a unit can exist with an
    // empty manifest.
    Unit& u = units_[id];
    // The first complete announce settles the manifest; later ones leave it as it is.
    if (j.value("complete", false) && u.manifest.empty()) {
      nlohmann::json m = {{"name", j.value("name", "")},
                          {"id", id},
                          {"total", j.value("total", 0ull)},
                          {"files", j.value("files", nlohmann::json::array())},
                          {"cert_fp", j.value("cert_fp", "")}};
      u.manifest = m.dump();
    }
    // The announcer's own address is skipped, so a repeated announce does not list the sender. If
    // A, B and A again announce, the replies list nobody, A, and B.
    for (const auto& [a, p] : u.peers) {
      if (a != addr) others.push_back(nlohmann::json::parse(p));
    }
    // A known address is overwritten in place, which keeps the list free of duplicates and in
    // order of first announce.
    auto it = std::find_if(u.peers.begin(), u.peers.end(),
                           [&](const auto& e) { return e.first == addr; });
    if (it == u.peers.end()) {
      u.peers.emplace_back(addr, peer.dump());
    } else {
      it->second = peer.dump();
    }
    nlohmann::json reply = {{"ok", true}, {"you", addr}, {"peers", others}};
    return reply.dump();
  };
  // Everything the reply needs is copied out while mu_ is held, and the faults are played after it
  // is let go. wait_released() locks mu_ itself, so calling it with the lock held would deadlock.
  auto handle = [this, announce_locked](const httplib::Request& req, httplib::Response& res) {
    const Recorded rec = Recorded::of(req);
    Fault fault;
    std::string fault_body;
    std::uint64_t huge_size;
    std::optional<Fixed> fixed;
    std::optional<std::string> announce_reply;
    {
      std::lock_guard<std::mutex> g(mu_);
      fault = fault_;
      fault_body = fault_body_;
      huge_size = huge_size_;
      // A fixed reply for "/announce" also keeps the announcer from being registered, as the
      // announce code then does not run.
      if (auto it = fixed_.find(req.path); it != fixed_.end()) fixed = it->second;
      // An announce is on record only together with its unit and peer: a test that waits for
      // the record may ask for the unit at once.
      if (fault == Fault::None && !fixed && req.path == "/announce") {
        try {
          announce_reply = announce_locked(req);
        } catch (...) {
          log_.add(rec);  // a malformed announce is on record too
          throw;
        }
      }
      log_.add(rec);
    }
    switch (fault) {
      case Fault::Hang:
        // Holds the request until release() is called or a minute has passed.
        wait_released(60000);
        res.status = 503;
        return;
      case Fault::StallAfterHeaders: {
        res.status = 200;
        // Announces 100 bytes but sends only 8, so the client has the headers and the start of a
        // body when the stall begins. Returning false on the next call ends the response
        // unfinished.
        res.set_content_provider(100, "application/json",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write("{\"ok\":tr", 8);
                                     return true;
                                   }
                                   wait_released(60000);
                                   return false;
                                 });
        return;
      }
      case Fault::Status500:
        res.status = 500;
        res.set_content(fault_body, "text/plain");
        return;
      case Fault::Html:
        res.status = 404;
        res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
      case Fault::Empty:
        res.status = 200;
        return;
      case Fault::Huge: {
        res.status = 200;
        // {"ok":true,"error":"aaaa... up to the length, never closed; chunked, so that the
        // client learns the length only by reading.
        res.set_chunked_content_provider("application/json", [huge_size](size_t offset,
                                                                         httplib::DataSink& sink) {
          static const std::string head = R"({"ok":true,"error":")";
          static const std::string fill(1 << 16, 'a');
          // `offset` counts the body bytes sent so far. For a size of 100000 the writes are the
          // 20-byte head, 65536 bytes of filler and a last 34444. The head is written whole, so a
          // non-zero size below 20 still yields 20 bytes. `huge_size` is captured by value because
          // this runs after the handler has returned.
          if (offset >= huge_size) {
            sink.done();
            return true;
          }
          if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(fill.size(), huge_size - offset));
          return sink.write(fill.data(), n);
        });
        return;
      }
      case Fault::None:
        break;
    }
    if (fixed) {
      res.status = fixed->status;
      if (!fixed->body.empty()) res.set_content(fixed->body, "application/json");
      return;
    }
    if (announce_reply) {
      res.set_content(*announce_reply, "application/json");
      return;
    }
    if (req.path == "/manifest") {
      const std::string id = req.get_param_value("id");
      std::lock_guard<std::mutex> g(mu_);
      // An id known only from incomplete announces gets the same error as an unknown one.
      auto it = units_.find(id);
      if (it == units_.end() || it->second.manifest.empty()) {
        res.set_content(R"({"ok":false,"error":"没有这个 id"})", "application/json");
        return;
      }
      // Manifest and peers are kept as JSON text, so the reply is joined from strings without
      // parsing them again. Unlike an announce reply, this list includes every peer of the unit.
      std::string peers = "[";
      for (std::size_t i = 0; i < it->second.peers.size(); ++i) {
        if (i) peers += ",";
        peers += it->second.peers[i].second;
      }
      peers += "]";
      res.set_content(
          "{\"ok\":true,\"manifest\":" + it->second.manifest + ",\"peers\":" + peers + "}",
          "application/json");
      return;
    }
    // The tracker's base may carry a path of its own ("…/p2p").
    if (req.path.ends_with("/banned")) {
      const std::string device = req.get_param_value("device");
      std::lock_guard<std::mutex> g(mu_);
      // A device without a prepared reply counts as not banned. A prepared one sets status, body
      // and content type freely, so a test can also serve answers that are not JSON.
      auto it = bans_.find(device);
      if (it == bans_.end()) {
        res.set_content(R"({"banned":false})", "application/json");
      } else {
        res.status = it->second.status;
        res.set_content(it->second.body, it->second.content_type);
      }
      return;
    }
    if (req.path == "/punch" || req.path == "/report") {
      res.status = 200;
      res.set_content("ok", "text/plain");
      return;
    }
    res.status = 404;
  };
  // The pattern matches every path, so requests that end in the 404 above are logged as well.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // Binding is separate from listening, so the port is known before the thread starts. The
  // constructor then waits until the server runs, so that a test can connect at once.
  port_ = server_->bind_to_any_port(host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTracker::~FakeTracker() {
  // Must come before stop and join: a handler still held by a fault would otherwise keep the
  // shutdown waiting for up to a minute.
  release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeTracker::base() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeTracker::set_fault(Fault f) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = f;
}

void FakeTracker::set_fault_body(std::string body) {
  std::lock_guard<std::mutex> g(mu_);
  fault_body_ = std::move(body);
}

void FakeTracker::set_huge_size(std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  huge_size_ = bytes;
}

// The path must match exactly, without the query. A second call for the same path replaces the
// first, and an active fault still takes precedence.
void FakeTracker::set_reply(const std::string& path, int status, std::string body) {
  std::lock_guard<std::mutex> g(mu_);
  fixed_[path] = Fixed{status, std::move(body)};
}

void FakeTracker::set_ban_reply(const std::string& device, int status, std::string body,
                                std::string content_type) {
  std::lock_guard<std::mutex> g(mu_);
  bans_[device] = BanReply{status, std::move(body), std::move(content_type)};
}

std::vector<FakeTracker::Recorded> FakeTracker::requests() const { return log_.all(); }

std::vector<FakeTracker::Recorded> FakeTracker::requests_to(const std::string& path) const {
  return log_.to(path);
}

void FakeTracker::release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The flag is remembered, so a handler that starts waiting after this call returns at once.
    released_ = true;
  }
  cv_.notify_all();
}

// Returns false when the time runs out first. The wait gives up mu_ while it sleeps, so setters
// and other requests carry on; the predicate covers spurious wake-ups.
bool FakeTracker::wait_released(int max_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(max_ms), [this] { return released_; });
}

}  // namespace zyv::test
