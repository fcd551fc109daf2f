// The client of the issue board (topics, replies, screenshots) and of the tutorial question
// service. Every operation blocks until the reply is read or its time-out passes, keeps no
// state, and answers either its value or one finished message for the user.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/json.h"

namespace zyv::qa_client {

// A value, or the message the user is shown.
template <class T>
using QaResult = std::expected<T, std::string>;

// Built-in addresses; ZYV_QA_ENDPOINT and ZYV_AI_ENDPOINT override them.
inline constexpr std::string_view kQaEndpointDefault = "http://board.zyv.example:18080";
inline constexpr std::string_view kAiEndpointDefault = "http://board.zyv.example:18081";
inline constexpr std::string_view kQaUserAgent = "zyv-manager/0.1.0";

struct QaTimings {
  long connect_timeout_ms = 8000;
  long request_timeout_ms = 20000;  // a board request, reading the body included
  long ask_timeout_ms = 35000;      // a question
};

// The base addresses, read at every call: the variable's value unchanged when it holds
// something besides white space, else the built-in one; trailing "/" removed.
std::string qa_endpoint();
std::string ai_endpoint();

// A new client for one board request (no connection is shared between requests).
std::unique_ptr<net::Client> qa_http_client(const QaTimings& timings = {});

// --- records of the replies (read leniently: a missing key or one of another type is
// absent) ---

struct IssueReply {
  std::optional<std::string> author;
  std::optional<std::string> created_at;
  std::optional<std::string> body;
  std::optional<bool> by_admin;

  static IssueReply from_json(const Json& v);
};

struct Issue {
  std::optional<std::int64_t> id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::int64_t> reply_count;  // "replies" as a number (list entries)
  std::vector<IssueReply> replies;          // "replies" as an array (a single topic)
  std::optional<bool> pinned;
  std::optional<std::string> updated_at;
  std::optional<std::string> author;
  std::optional<std::string> created_at;
  std::optional<std::string> client_ver;
  std::optional<std::string> body;
  std::vector<std::string> images;  // the "name" of each image object that has a text one

  bool closed() const { return status && *status == "closed"; }
  static Issue from_json(const Json& v);
};

struct AskAnswer {
  std::optional<std::string> answer;
  std::optional<std::string> answer_mode;
  std::optional<std::string> disclaimer;
  std::vector<Json> refs;  // the elements of "refs", as sent

  bool by_llm() const { return answer_mode && *answer_mode == "llm"; }
  static AskAnswer from_json(const Json& v);
};

// A JSON integer in the signed 64-bit range; absent for anything else.
std::optional<std::int64_t> json_exact_i64(const Json& v);

// --- requests ------------------------------------------------------------------------------

QaResult<Json> qa_ask(std::string_view question, const QaTimings& timings = {});
// The reply's "issue" value, whatever its type; null when there is none.
QaResult<Json> qa_read_issue(std::int64_t id, const QaTimings& timings = {});
// The whole reply. `limit` is clamped to 1..100; a status filter that is empty or "all" is
// left out of the request.
QaResult<Json> qa_list_issues(std::uint64_t limit, std::string_view status,
                              const QaTimings& timings = {});
QaResult<void> qa_reply(std::int64_t issue_id, std::string_view body,
                        const std::vector<std::string>& images, std::string_view uid,
                        const QaTimings& timings = {});
// The new topic's id; 0 when the reply's "id" is not a signed 64-bit integer.
QaResult<std::int64_t> qa_new_issue(std::string_view title, std::string_view body,
                                    const std::vector<std::string>& images, std::string_view uid,
                                    std::string_view version, const QaTimings& timings = {});
// The stored image's name.
QaResult<std::string> qa_upload_image(std::string_view bytes, const QaTimings& timings = {});

// [{"name": …}, …] in the given order.
Json qa_image_list(const std::vector<std::string>& names);

// The reply's JSON value, or "<context>：<the board's "error" text, or HTTP status>" for a
// status outside 2xx, or "<context>：返回不是 JSON" for a 2xx reply without a JSON value.
QaResult<Json> qa_read_reply(const net::Response& reply, std::string_view context);

// The address of a stored image: the board's base, "/img/" and the name percent-encoded as one
// path segment. Names that are empty or hold "/", "\", ".." or control characters are refused
// with "图片名不合法".
QaResult<std::string> qa_image_url(std::string_view name);

}  // namespace zyv::qa_client
