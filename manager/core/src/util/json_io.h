// Reading JSON files and values with the program's leniency, and writing them in the two
// layouts the system uses (compact, and indented with two spaces).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/json.h"
#include "zyv/error.h"

namespace zyv::util {

// The deepest nesting of arrays and objects that any reader of the system takes; 64 levels
// are ample for every format it reads. Copying, comparing and writing a value recurse once
// per level, so a deeper document is refused before anything is built from it.
inline constexpr int kMaxJsonDepth = 64;
// The cause a reader gives for a document nested deeper than kMaxJsonDepth.
inline constexpr std::string_view kJsonTooDeep = "嵌套超过 64 层";

// Whether no array or object of `text` opens deeper than kMaxJsonDepth. One pass over the
// bytes without recursion; brackets inside strings do not count. Says nothing of validity.
bool json_depth_within_limit(std::string_view text);

// Parses one JSON value. Only blanks, tabs and line ends may surround it; a byte-order mark
// makes the text invalid (the library would skip it silently), and so does nesting deeper
// than kMaxJsonDepth. Absent on any error.
std::optional<Json> parse_json_strict(std::string_view text);
// The same rules, with the reason of a failure as the error's message: the parser's text
// (made valid UTF-8: it quotes the input up to a cut byte), the byte-order mark, or
// kJsonTooDeep.
Result<Json> parse_json_strict_reason(std::string_view text);
// parse_json_strict_reason into the sorted or the document-order type, whatever the build.
Result<nlohmann::json> parse_sorted_json_strict(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_strict(std::string_view text);
// The library's event interface with its own reaction to a parse error, as its value reader
// has it: the exception is thrown, for sax_parse_strict to give its reason.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  bool binary(binary_t&) override { return false; }  // never produced from text
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) final {
    throw e;
  }
};
// Runs `sax` over one JSON value with the rules and reasons of parse_json_strict_reason: what
// the value reader refuses, this refuses with the same words.
Result<void> sax_parse_strict(std::string_view text, StrictSax& sax);
// An object of the document-order type being filled from text. The library's own reader finds
// the place of each key among the members before it, so an object of n members costs n²/2
// compares (a hostile text of a few megabytes, hours); once the object is past a few dozen
// members this finds the place through an index of them. A key given twice keeps its first
// place and takes the last value, as with the library. Arrays are opened the same way and
// never asked for a member.
class OpenJson {
 public:
  explicit OpenJson(Json* value) : value_(value) {}
  Json& value() const { return *value_; }
  // The member `key` of the object, added as null at the end when it is new.
  Json& member(std::string&& key);

 private:
  static constexpr std::size_t kIndexFrom = 64;
  Json* value_;
  std::unordered_map<std::string, std::size_t> index_;  // key to position, once large
};
// Whether a failure of the readers above is the nesting limit.
bool is_json_too_deep(const Error& e);

// The value stored in a JSON file; an empty object when the file cannot be read or does not
// parse. Any type is returned as it is.
Json read_json_value(const std::filesystem::path& file);

// read_json_value when it is an object, else an empty object.
Json read_json_object(const std::filesystem::path& file);

// An integer at `key`: a JSON integer (an unsigned one above the signed range is taken bit
// for bit), or a text of an optional sign and decimal digits (no trimming, no overflow).
std::optional<std::int64_t> json_i64(const Json& obj, std::string_view key);

// The member at `key` when `obj` is an object that has it; null otherwise.
const Json* json_member(const Json& obj, std::string_view key);

// The text at `key`; empty when absent or not a text.
std::string json_str(const Json& obj, std::string_view key);

// A signed 64-bit decimal: one optional "+" or "-", then digits only; absent otherwise.
std::optional<std::int64_t> parse_i64(std::string_view s);

// `v` with every object's members in ascending key order (byte order), at every depth.
Json sorted_members(const Json& v);
// `v` in `order`: sorted_members for sorted, as it is for document.
Json in_order(Json v, JsonOrder order);

// Indented with two spaces, ": " after each key, no final newline; only '"', '\' and control
// characters are escaped, other characters stay UTF-8 (invalid bytes become U+FFFD). Objects
// come out in `order`.
std::string dump_pretty(const Json& v, JsonOrder order);
// The same escaping without any white space.
std::string dump_compact(const Json& v, JsonOrder order);
// dump_compact written at the end of `out`.
void append_compact(std::string& out, const Json& v, JsonOrder order);

}  // namespace zyv::util
