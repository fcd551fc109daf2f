/*
 * Builds HTTP requests for the board and the question service, sends each through a client made
 * for that call, and turns the outcome into a value or a finished message. A request operation
 * assembles its address and JSON body, then goes through board_request, which sends it and has
 * qa_read_reply judge status and body. Failures before a status arrives use the operation's
 * send-failure template; later ones use its context text. Record parsing is separate: the
 * operations hand back raw JSON or single fields, and the from_json readers turn such JSON into
 * structs. Nothing is kept between calls.
 */
#include "qa_client/qa_client.h"

#include <fmt/format.h>

#include <limits>

#include "net/url.h"
#include "util/base64.h"
#include "util/json_io.h"
#include "zyv/platform/env.h"
#include "zyv/platform/text.h"

namespace zyv::qa_client {

namespace {

// A variable that is set but blank counts as unset. Trimming serves only that test, so other white
// space in the value stays. Callers append paths that start with "/", and removing the trailing
// slashes keeps these from doubling.
std::string endpoint_from(std::string_view variable, std::string_view def) {
  std::string base(def);
  if (auto v = platform::env_var(variable); v && !platform::trim_unicode(*v).empty()) base = *v;
  return std::string(platform::trim_trailing_slashes(base));
}

// No conversion takes place: a number 5 or a JSON null under the key is as absent as a missing
// key. The text is copied, so the result may outlive v.
std::optional<std::string> text_at(const Json& v, const char* key) {
  const Json* m = util::json_member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Only JSON true and false count; 1 or "true" gives an absent value, which callers can tell from
// false.
std::optional<bool> bool_at(const Json& v, const char* key) {
  const Json* m = util::json_member(v, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// What came back for one request: the reply, or the operation's send-failure text.
QaResult<net::Response> send(const net::Client& client, net::Request req,
                             std::string_view send_failure) {
  // A failure after the status arrived is a reply whose body could not be read.
  long status = 0;
  // The lambda refers to the local status, which works because perform blocks until the transfer
  // is over. It replaces any on_headers the request already carried.
  req.on_headers = [&status](long s, const net::Headers&) {
    status = s;
    return true;
  };
  auto resp = client.perform(req);
  if (resp) return std::move(*resp);
  // Zero means no final status was seen, so the failure belongs to the connection. Otherwise the
  // reply goes on with its status and an empty body: a 502 that broke off midway is still reported
  // as a 502, not as an unreachable board.
  if (status != 0) {
    net::Response partial;
    partial.status = status;
    return partial;
  }
  // The template arrives as a parameter, so fmt can't check it at compile time; it must hold at
  // most one plain "{}", which takes the error text.
  return std::unexpected(fmt::format(fmt::runtime(send_failure), resp.error().full()));
}

// Method and time-outs stay at their defaults, so the limits set in qa_http_client apply.
net::Request get(std::string url) {
  net::Request req;
  req.url = std::move(url);
  return req;
}

net::Request post_json(std::string url, const Json& body) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  // Request bodies keep the order their members are added in.
  req.body = util::dump_compact(body, JsonOrder::document);
  return req;
}

// One board request from sending to the reply's JSON value.
QaResult<Json> board_request(net::Request req, std::string_view send_failure,
                             std::string_view context, const QaTimings& timings) {
  // The client has to live until send returns; the reply owns its data and doesn't depend on it.
  const auto client = qa_http_client(timings);
  auto reply = send(*client, std::move(req), send_failure);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return qa_read_reply(*reply, context);
}

}  // namespace

std::string qa_endpoint() { return endpoint_from("ZYV_QA_ENDPOINT", kQaEndpointDefault); }
std::string ai_endpoint() { return endpoint_from("ZYV_AI_ENDPOINT", kAiEndpointDefault); }

std::unique_ptr<net::Client> qa_http_client(const QaTimings& timings) {
  net::ClientOptions o;
  o.connect_timeout_ms = timings.connect_timeout_ms;
  // This is the total limit for requests that set none of their own, which holds for everything
  // get and post_json build.
  o.default_timeout_ms = timings.request_timeout_ms;
  o.user_agent = std::string(kQaUserAgent);
  return std::make_unique<net::Client>(o);
}

std::optional<std::int64_t> json_exact_i64(const Json& v) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // reading a large one as signed would wrap. 9223372036854775807 passes, 9223372036854775808 is
  // absent, and so is 3.0, being a float.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

IssueReply IssueReply::from_json(const Json& v) {
  IssueReply r;
  r.author = text_at(v, "author");
  r.created_at = text_at(v, "created_at");
  r.body = text_at(v, "body");
  r.by_admin = bool_at(v, "by_admin");
  return r;
}

Issue Issue::from_json(const Json& v) {
  Issue i;
  if (const Json* id = util::json_member(v, "id")) i.id = json_exact_i64(*id);
  i.title = text_at(v, "title");
  i.status = text_at(v, "status");
  // The same key has two shapes. An array fills replies and leaves reply_count absent, even when
  // it is empty; anything else is tried as a count, so 7 gives reply_count 7 and a text gives
  // neither.
  if (const Json* replies = util::json_member(v, "replies")) {
    if (replies->is_array()) {
      for (const Json& r : *replies) {
        if (r.is_object()) i.replies.push_back(IssueReply::from_json(r));
      }
    } else {
      i.reply_count = json_exact_i64(*replies);
    }
  }
  i.pinned = bool_at(v, "pinned");
  i.updated_at = text_at(v, "updated_at");
  i.author = text_at(v, "author");
  i.created_at = text_at(v, "created_at");
  i.client_ver = text_at(v, "client_ver");
  i.body = text_at(v, "body");
  if (const Json* images = util::json_member(v, "images"); images && images->is_array()) {
    for (const Json& img : *images) {
      if (auto name = text_at(img, "name")) i.images.push_back(std::move(*name));
    }
  }
  return i;
}

AskAnswer AskAnswer::from_json(const Json& v) {
  AskAnswer a;
  a.answer = text_at(v, "answer");
  a.answer_mode = text_at(v, "answer_mode");
  a.disclaimer = text_at(v, "disclaimer");
  if (const Json* refs = util::json_member(v, "refs"); refs && refs->is_array()) {
    a.refs.assign(refs->begin(), refs->end());
  }
  return a;
}

QaResult<Json> qa_read_reply(const net::Response& reply, std::string_view context) {
  const long status = reply.status;
  auto parsed = util::parse_json_strict_reason(reply.body);
  // A failed parse leaves null here, so the checks below can work on value either way.
  Json value = parsed ? std::move(*parsed) : Json();
  // The status is judged before the JSON, so an error page in HTML still yields "HTTP 502" instead
  // of a complaint about its format.
  if (status < 200 || status > 299) {
    std::string message = fmt::format("HTTP {}", status);
    if (auto err = text_at(value, "error")) message = std::move(*err);
    return std::unexpected(fmt::format("{}：{}", context, message));
  }
  if (!parsed && util::is_json_too_deep(parsed.error())) {
    return std::unexpected(fmt::format("{}：返回不是 JSON：{}", context, util::kJsonTooDeep));
  }
  // Null stands for both an unparsable body and a literal null, so a successful result is never
  // null.
  if (value.is_null()) return std::unexpected(fmt::format("{}：返回不是 JSON", context));
  return value;
}

QaResult<Json> qa_ask(std::string_view question, const QaTimings& timings) {
  Json body = Json::object();
  body["q"] = question;
  QaTimings ask = timings;
  // qa_http_client reads only request_timeout_ms, so the longer limit for questions is put there,
  // in a copy. With the defaults a question gets 35000 ms instead of 20000; the connect limit is
  // unchanged.
  ask.request_timeout_ms = timings.ask_timeout_ms;
  return board_request(post_json(fmt::format("{}/api/ask", ai_endpoint()), body),
                       "连不上教程问答：{}", "提问失败", ask);
}

QaResult<Json> qa_read_issue(std::int64_t id, const QaTimings& timings) {
  auto reply = board_request(get(fmt::format("{}/api/issue?id={}", qa_endpoint(), id)),
                             "连不上问题区：{}", "读取话题失败", timings);
  if (!reply) return reply;
  const Json* issue = util::json_member(*reply, "issue");
  // The member lies inside the local reply, so it is returned as a copy.
  return issue != nullptr ? *issue : Json();
}

QaResult<Json> qa_list_issues(std::uint64_t limit, std::string_view status,
                              const QaTimings& timings) {
  // 0 becomes 1, 250 becomes 100, and 30 stays as it is.
  const std::uint64_t clamped = limit == 0 ? 1 : limit > 100 ? 100 : limit;
  std::string url = fmt::format("{}/api/issues?limit={}", qa_endpoint(), clamped);
  if (!status.empty() && status != "all") url = fmt::format("{}&status={}", url, status);
  return board_request(get(std::move(url)), "连不上问题区：{}", "拉取列表失败", timings);
}

QaResult<void> qa_reply(std::int64_t issue_id, std::string_view body,
                        const std::vector<std::string>& images, std::string_view uid,
                        const QaTimings& timings) {
  Json req = Json::object();
  req["issue_id"] = issue_id;
  req["body"] = body;
  req["images"] = qa_image_list(images);
  req["uid"] = uid;
  auto reply = board_request(post_json(fmt::format("{}/api/reply", qa_endpoint()), req),
                             "回复发不出去：{}", "回复失败", timings);
  // The reply's content is dropped, but it must still be JSON: a 2xx answer without a JSON value
  // counts as a failure.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

QaResult<std::int64_t> qa_new_issue(std::string_view title, std::string_view body,
                                    const std::vector<std::string>& images, std::string_view uid,
                                    std::string_view version, const QaTimings& timings) {
  Json req = Json::object();
  req["title"] = title;
  req["body"] = body;
  req["images"] = qa_image_list(images);
  req["uid"] = uid;
  req["ver"] = version;
  auto reply = board_request(post_json(fmt::format("{}/api/issue/new", qa_endpoint()), req),
                             "发不出去：{}", "发帖失败", timings);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const Json* id = util::json_member(*reply, "id");
  // By now the board has accepted the topic, so an unusable id, such as the text "12", gives 0
  // rather than an error.
  return id != nullptr ? json_exact_i64(*id).value_or(0) : 0;
}

QaResult<std::string> qa_upload_image(std::string_view bytes, const QaTimings& timings) {
  Json req = Json::object();
  // JSON text can't carry arbitrary bytes, hence base64, which turns every 3 bytes into 4
  // characters.
  req["data"] = util::base64_encode(bytes);
  auto reply = board_request(post_json(fmt::format("{}/api/upload", qa_endpoint()), req),
                             "上传失败：{}", "上传失败", timings);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto name = text_at(*reply, "name");
  // Without the name the caller could neither attach the image to a post nor build its address, so
  // this is an error despite the 2xx status.
  if (!name) return std::unexpected(std::string("上传成功但没拿到文件名"));
  return std::move(*name);
}

Json qa_image_list(const std::vector<std::string>& names) {
  // Starting from an explicit array makes an empty list go out as [] and not as null.
  Json list = Json::array();
  for (const auto& n : names) {
    Json item = Json::object();
    item["name"] = n;
    list.push_back(std::move(item));
  }
  return list;
}

QaResult<std::string> qa_image_url(std::string_view name) {
  // The name comes from the board: it must stay one segment under /img/.
  bool ok = !name.empty() && name.find("..") == std::string_view::npos;
  for (char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall below 0x20, so
    // names in Chinese would be refused without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ok = false;
  }
  if (!ok) return std::unexpected(std::string("图片名不合法"));
  // A name such as "a b.png" ends up as "a%20b.png".
  return fmt::format("{}/img/{}", qa_endpoint(), net::percent_encode(name));
}

}  // namespace zyv::qa_client
