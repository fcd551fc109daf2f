/*
 * Runs a small issue board in memory behind a real HTTP server, so that client code can be tested
 * over actual sockets. A single handler takes GET and POST requests for all paths: it logs the
 * request, answers with a scripted reply if the path has one, and otherwise walks through the
 * built-in routes. Topics, images, scripts and the upload counter are shared between server
 * threads and the test thread under mu_. The constructor binds, starts the listening thread and
 * waits until the server runs; the destructor stops the server before joining that thread.
 */
#include "doubles/board/board.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace zyv::test {

namespace {

// Standard Base64 through OpenSSL, independent of the client's own coder.
std::optional<std::string> decode_base64(const std::string& text) {
  // Checked first because the output size below is computed from whole groups of four characters,
  // each giving three bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as data, so each trailing '=' takes one byte off. For "TQ==" it
  // reports 3 bytes, two are dropped, and the single byte "M" remains.
  std::size_t len = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() > 1 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

void json_reply(httplib::Response& res, int status, const nlohmann::json& v) {
  res.status = status;
  res.set_content(v.dump(), "application/json");
}

}  // namespace

BoardDouble::BoardDouble() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // Recorded before any routing, so scripted, rejected and unknown requests show up in the log
    // as well.
    log_.add(Recorded::of(req));
    std::optional<Reply> scripted;
    {
      // The reply is copied out and the lock released before any delay; a slow scripted answer
      // therefore blocks neither script() nor requests to other paths.
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = scripted_.find(req.path); it != scripted_.end()) scripted = it->second;
    }
    // A scripted path never reaches the routes below, so a scripted POST to /api/issue/new creates
    // no topic.
    if (scripted) {
      if (scripted->cut_body) {
        res.status = scripted->status;
        // Copied into the provider because it runs after this handler has returned and the local
        // scripted reply is gone.
        const std::string body = scripted->body;
        const int delay = scripted->delay_ms;
        // The full size is announced but only half is delivered. With a 10-byte body, the call at
        // offset 0 writes 5 bytes; the next call, at offset 5, waits and returns false, which
        // breaks the transfer off.
        res.set_content_provider(body.size(), scripted->content_type,
                                 [body, delay](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body.data(), body.size() / 2);
                                     return true;
                                   }
                                   std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                                   return false;
                                 });
        return;
      }
      if (scripted->delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(scripted->delay_ms));
      }
      res.status = scripted->status;
      if (!scripted->body.empty()) res.set_content(scripted->body, scripted->content_type);
      return;
    }
    // Held to the end of the built-in routes, so that looking up and changing topics or images is
    // one step for other threads.
    std::lock_guard<std::mutex> g(mu_);
    // With exceptions turned off, bad JSON gives a discarded value for which is_object() is false;
    // the POST routes test that before reading any field.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (req.method == "GET" && req.path == "/api/issues") {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& t : topics_) {
        items.push_back({{"id", t.id},
                         {"title", t.title},
                         {"status", "open"},
                         {"replies", t.replies.size()},
                         {"pinned", false},
                         {"updated_at", "2026-12-01 10:00"}});
      }
      json_reply(res, 200, {{"items", items}});
      return;
    }
    if (req.method == "GET" && req.path == "/api/issue") {
      const std::string id = req.get_param_value("id");
      for (const auto& t : topics_) {
        // The id is compared as text, so "1" finds topic 1 but "01" finds nothing and ends in the
        // 404 below.
        if (std::to_string(t.id) != id) continue;
        nlohmann::json replies = nlohmann::json::array();
        // Replies are stored as JSON text and parsed again here, so they appear as nested objects
        // and not as quoted strings.
        for (const auto& r : t.replies) replies.push_back(nlohmann::json::parse(r));
        json_reply(res, 200,
                   {{"issue",
                     {{"id", t.id},
                      {"title", t.title},
                      {"status", "open"},
                      {"author", t.uid},
                      {"created_at", "2026-12-01 09:00"},
                      {"client_ver", t.ver},
                      {"body", t.body},
                      {"images", nlohmann::json::parse(t.images)},
                      {"replies", replies}}}});
        return;
      }
      json_reply(res, 404, {{"error", "没有这个话题"}});
      return;
    }
    if (req.method == "POST" && req.path == "/api/issue/new") {
      if (!body.is_object()) {
        json_reply(res, 400, {{"error", "请求不是 JSON"}});
        return;
      }
      // Initialised by position, so the order must match the members of Topic; title, body, uid
      // and ver are all strings, and a swap would still compile. Topics are only ever appended,
      // which makes the ids run 1, 2, 3 without repeats. Absent keys become empty strings or an
      // empty array.
      Topic t{static_cast<std::int64_t>(topics_.size() + 1),
              body.value("title", ""),
              body.value("body", ""),
              body.value("uid", ""),
              body.value("ver", ""),
              body.value("images", nlohmann::json::array()).dump(),
              {}};
      topics_.push_back(t);
      json_reply(res, 200, {{"id", t.id}});
      return;
    }
    if (req.method == "POST" && req.path == "/api/reply") {
      // The id must be a JSON integer: 3 is accepted, "3" gets a 400.
      if (!body.is_object() || !body.contains("issue_id") ||
          !body["issue_id"].is_number_integer()) {
        json_reply(res, 400, {{"error", "缺少 issue_id"}});
        return;
      }
      for (auto& t : topics_) {
        if (t.id != body["issue_id"].get<std::int64_t>()) continue;
        t.replies.push_back(nlohmann::json{
            {"author", body.value("uid", "")},
            {"created_at", "2026-12-01 11:00"},
            {"body", body.value("body", "")},
            {"by_admin", false}}.dump());
        json_reply(res, 200, {{"ok", true}});
        return;
      }
      json_reply(res, 404, {{"error", "没有这个话题"}});
      return;
    }
    if (req.method == "POST" && req.path == "/api/upload") {
      std::optional<std::string> bytes;
      if (body.is_object() && body.contains("data") && body["data"].is_string()) {
        bytes = decode_base64(body["data"].get<std::string>());
      }
      if (!bytes) {
        json_reply(res, 400, {{"error", "图片数据不对"}});
        return;
      }
      // The counter moves only after a successful decode, so rejected uploads leave no gaps: the
      // first good one is up1.png, the next up2.png. They share images_ with put_image(), so
      // image() finds them too.
      const std::string name = "up" + std::to_string(++uploads_) + ".png";
      images_[name] = std::move(*bytes);
      json_reply(res, 200, {{"name", name}});
      return;
    }
    if (req.method == "POST" && req.path == "/api/ask") {
      if (!body.is_object() || !body.contains("q")) {
        json_reply(res, 400, {{"error", "没有问题"}});
        return;
      }
      json_reply(res, 200,
                 {{"answer", "先在设置页选好数据目录。"},
                  {"answer_mode", "llm"},
                  {"disclaimer", "回答由模型生成，仅供参考"},
                  {"refs", nlohmann::json::array({{{"title", "安装指南"}}})}});
      return;
    }
    if (req.method == "GET" && req.path.starts_with("/img/")) {
      // Five is the length of "/img/": the path "/img/up1.png" looks up "up1.png".
      auto it = images_.find(req.path.substr(5));
      if (it == images_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "image/png");
      return;
    }
    res.status = 404;
  };
  // Registered for all paths so that unknown ones also pass through the handler and are logged
  // before their 404.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // Binding comes before the thread starts, so port_ is settled by the time base() can be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BoardDouble::~BoardDouble() {
  // The thread sits in listen_after_bind() until stop() ends it; joining first would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BoardDouble::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces an earlier script for the same path. A request that has already copied its reply still
// finishes with the old one.
void BoardDouble::script(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> g(mu_);
  scripted_[path] = std::move(reply);
}

void BoardDouble::clear_script(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  scripted_.erase(path);
}

void BoardDouble::put_image(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  images_[name] = std::move(bytes);
}

// Returns a copy made under the lock, so later uploads cannot change what the caller holds.
std::optional<std::string> BoardDouble::image(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(name);
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

std::vector<BoardDouble::Recorded> BoardDouble::requests() const { return log_.all(); }

std::vector<BoardDouble::Recorded> BoardDouble::requests_to(const std::string& path) const {
  return log_.to(path);
}

}  // namespace zyv::test
