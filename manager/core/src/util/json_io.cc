/*
 * Parses JSON text strictly, looks up members leniently and writes values out in either member
 * order. Each parse first passes the same prechecks; the sorted type then goes through the
 * library's own parser, while document order goes through sax_parse_strict into a reader that
 * builds the value event by event. Parser exceptions are turned into errors here. The file readers
 * on top fall back to an empty object, and the writers convert to the library's sorted type when
 * sorted order is asked for.
 */
#include "util/json_io.h"

#include <limits>
#include <vector>

#include "util/files.h"

namespace zyv::util {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The parser quotes the token it stopped in, which can be the rest of a huge text (an
// unterminated string): its reason is made valid UTF-8 and kept to a few hundred bytes.
std::string parser_reason(std::string_view what) {
  constexpr std::size_t kKeep = 400;
  // The order matters: utf8_prefix expects valid UTF-8, so the text is repaired before it is cut.
  const std::string text = utf8_lossy(what);
  if (text.size() <= kKeep) return text;
  return std::string(utf8_prefix(text, kKeep)) + "…";
}

Result<void> prechecks(std::string_view text) {
  // The library's parser would silently skip a byte-order mark, so it has to be refused
  // beforehand.
  if (text.starts_with(kByteOrderMark)) return fail("unexpected byte-order mark at the start");
  // The depth scan is a plain loop and runs before parsing, so text nested too deeply is turned
  // away before a value is built from it.
  if (!json_depth_within_limit(text)) return fail(std::string(kJsonTooDeep));
  return {};
}

template <class J>
Result<J> parse_strict(std::string_view text) {
  if (auto ok = prechecks(text); !ok) return fail(ok.error());
  try {
    return J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(parser_reason(e.what()));
  }
}

// Builds the value the library's reader builds into the document-order type, with each
// object's keys placed through OpenJson.
class DocumentOrderReader final : public StrictSax {
 public:
  Json take() { return std::move(root_); }

  bool null() override { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
  // The empty container is put in its final place first and then filled through its address. That
  // address holds while the container is open, because its parent gets no further element or
  // member until it is closed.
  bool start_object(std::size_t) override {
    open_.emplace_back(put(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    // The next value event uses this address before another key can make the member list grow and
    // move. After a nested object closes, the slot is stale until the next key sets it again.
    slot_ = &open_.back().member(std::move(k));
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.emplace_back(put(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }

 private:
  // Puts a value where the value being read expects the next one; its address.
  Json* put(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    // A value goes to the end of the innermost open array or into the slot of the last key. A
    // repeated key finds its old slot, so {"a":1,"b":2,"a":3} ends as a = 3, b = 2, with "a" still
    // first.
    Json& top = open_.back().value();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json root_;
  std::vector<OpenJson> open_;
  Json* slot_ = nullptr;
};

Result<Json> parse_document_order(std::string_view text) {
  DocumentOrderReader reader;
  if (auto ok = sax_parse_strict(text, reader); !ok) return fail(ok.error());
  return reader.take();
}

}  // namespace

bool json_depth_within_limit(std::string_view text) {
  // Counts open brackets outside strings: {"a":"[["} reaches depth 1. Closers are not matched to
  // their openers, since malformed text is left to the parser.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Json& OpenJson::member(std::string&& key) {
  // The object's members as the list they are kept in.
  Json::object_t::Container& members = value_->get_ref<Json::object_t&>();
  // Small objects use the type's own linear search. From kIndexFrom members on, an index is built
  // once and kept, so that a large object does not cost a full scan for each key.
  if (index_.empty() && members.size() < kIndexFrom) return (*value_)[std::move(key)];
  if (index_.empty()) {
    index_.reserve(members.size() * 2);
    for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
  }
  // The index holds positions rather than addresses, which stay right when the list grows. The key
  // is copied here because the new member below still needs it.
  auto [at, added] = index_.try_emplace(key, members.size());
  if (added) members.emplace_back(std::move(key), nullptr);
  return members[at->second].second;
}

std::optional<Json> parse_json_strict(std::string_view text) {
  auto v = parse_document_order(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Result<Json> parse_json_strict_reason(std::string_view text) { return parse_document_order(text); }

Result<nlohmann::json> parse_sorted_json_strict(std::string_view text) {
  return parse_strict<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text) {
  return parse_document_order(text);
}

Result<void> sax_parse_strict(std::string_view text, StrictSax& sax) {
  if (auto ok = prechecks(text); !ok) return ok;
  try {
    // The library stops and returns false when a callback returns false; that case has no parser
    // message, hence the fixed text below.
    if (Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false)) {
      return {};
    }
    return fail("JSON 读取中止");
  } catch (const std::exception& e) {
    return fail(parser_reason(e.what()));
  }
}

// Works by comparing the message, so the parse functions must hand on the error of the prechecks
// unchanged.
bool is_json_too_deep(const Error& e) { return e.message == kJsonTooDeep; }

// A file that cannot be read and one that does not parse both give an empty object. Valid JSON of
// another kind, such as an array, is returned as it is.
Json read_json_value(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes) return Json::object();
  auto v = parse_json_strict(*bytes);
  if (!v) return Json::object();
  return std::move(*v);
}

Json read_json_object(const std::filesystem::path& file) {
  Json v = read_json_value(file);
  if (!v.is_object()) return Json::object();
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Refuses an empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Checks before multiplying, as signed overflow is undefined. With v at -922337203685477580,
    // the digit 8 gives exactly the minimum, while for 9 the bound is -922337203685477579 and the
    // number is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<std::int64_t> json_i64(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  const Json& v = *it;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return v.get<std::int64_t>();
  }
  // Numbers written as strings count too, but floating-point values do not, not even 1.0.
  if (v.is_string()) return parse_i64(v.get_ref<const std::string&>());
  return std::nullopt;
}

const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj and is good only while obj lives and its members are not changed. A
  // member holding JSON null gives a pointer, not nullptr.
  return it == obj.end() ? nullptr : &*it;
}

std::string json_str(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json sorted_members(const Json& v) {
  // The library's other object type keeps its members sorted: through it and back.
  return Json(nlohmann::json(v));
}

Json in_order(Json v, JsonOrder order) {
  if (order == JsonOrder::sorted) return sorted_members(v);
  return v;
}

namespace {

template <class J>
std::string dump_as(const J& v, int indent) {
  // Invalid UTF-8 inside a string is written as U+FFFD; the library's default handler would throw
  // instead.
  return v.dump(indent, ' ', /*ensure_ascii=*/false, J::error_handler_t::replace);
}

template <class J>
void append_as(std::string& out, const J& v) {
  // What dump does, with `out` as its output instead of a new string.
  nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                    J::error_handler_t::replace);
  s.dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
}

}  // namespace

std::string dump_pretty(const Json& v, JsonOrder order) {
  // The conversion reaches nested objects as well; arrays keep their order.
  if (order == JsonOrder::sorted) return dump_as(nlohmann::json(v), 2);
  return dump_as(v, 2);
}

std::string dump_compact(const Json& v, JsonOrder order) {
  // A negative indent makes the library write everything on one line without spaces.
  if (order == JsonOrder::sorted) return dump_as(nlohmann::json(v), -1);
  return dump_as(v, -1);
}

void append_compact(std::string& out, const Json& v, JsonOrder order) {
  if (order == JsonOrder::sorted) {
    append_as(out, nlohmann::json(v));
  } else {
    append_as(out, v);
  }
}

}  // namespace zyv::util
