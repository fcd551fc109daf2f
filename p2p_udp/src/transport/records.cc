/*
 * Turns JSON text into the transport's records and records back into compact JSON. A parse call
 * goes through parse_whole, which runs one Reader over the text; the function for each record
 * builds a table of field names, required flags and reading callbacks, and read_record drives it
 * for the object form and the positional array form alike. A failure travels as a thrown ReadError
 * up to parse_whole, so a half-filled record never reaches the caller. The writers append to a
 * string in a fixed key order, without white space, and share no state with the Reader.
 */
#include "transport/records.h"

#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "zyv/platform/text.h"

namespace zyv::varo {

namespace {

// The reader's failure; caught at the top of every parse_* and turned into an Error value.
struct ReadError {
  std::string text;
};

// The deepest nesting of arrays and objects a record may hold, skipped values included: the
// records need four levels, and the manager's readers take no document deeper than this.
constexpr int kMaxDepth = 64;

// A cursor over text it does not own: the view must outlive the reader, and Number::text points
// into it. pos_ never passes s_.size(). depth_ counts the containers open in the typed readers and
// in skip_value together, so each enter needs its leave on the success path; a throw with a
// container open ends the whole parse, so nothing has to unwind the count.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  [[noreturn]] void error_here(std::string_view what) const { error_at(what, pos_); }

  [[noreturn]] void error_at(std::string_view what, std::size_t at) const {
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    throw ReadError{fmt::format("{} at line {} column {}", what, line, col)};
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Just the four white-space bytes JSON permits; isspace would also accept vertical tab and
      // form feed.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The next non-white-space byte, or -1 at the end.
  int peek() {
    skip_ws();
    // The cast keeps a byte such as 0xFF from turning into -1 where char is signed, which would
    // look like the end of the text.
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
  }

  // Around each array or object: refuses one more level than kMaxDepth at its bracket.
  void enter() {
    // Checked before the bracket is consumed, so the error points at it. With 64 containers open
    // depth_ is 64 and the next one is refused.
    if (depth_ >= kMaxDepth) error_here(fmt::format("嵌套超过 {} 层", kMaxDepth));
    ++depth_;
  }
  void leave() { --depth_; }

  // `what` names the enclosing construct and shows up only in the end-of-text message. peek has
  // already skipped white space when the test fails, so pos_ at the end means that the text ran
  // out, not that another byte stood there.
  void expect(char c, std::string_view what) {
    if (peek() != static_cast<unsigned char>(c)) {
      if (pos_ >= s_.size()) error_here(fmt::format("EOF while parsing {}", what));
      error_here(fmt::format("expected `{}`", c));
    }
    ++pos_;
  }

  // Without this, text such as `{} x` would pass as a valid record followed by ignored bytes.
  void finish() {
    skip_ws();
    if (pos_ != s_.size()) error_here("trailing characters");
  }

  // A JSON string at the current position; decoded when `out` is given, else only checked.
  // `utf8` demands that the decoded text is valid UTF-8.
  void string(std::string* out, bool utf8) {
    const std::size_t start = pos_;
    if (peek() != '"') error_here("expected string");
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) error_here("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Bytes from 0x80 up are copied as they come; whether they form valid UTF-8 is decided
        // once for the whole decoded string, after the closing quote.
        if (out) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) error_here("EOF while parsing a string");
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (out) {
            if (cp >= 0xDC00 && cp <= 0xDFFF) error_here("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                error_here("lone leading surrogate in hex escape");
              }
              pos_ += 2;
              std::uint32_t lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) error_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(*out, cp);
          }
          // The code point is already appended, so the single-character push below the switch has
          // to be passed over.
          continue;
        }
        default:
          error_here("invalid escape");
      }
      if (out) out->push_back(plain);
    }
    if (out && utf8 && !platform::is_valid_utf8(*out)) {
      error_at("invalid unicode code point", start);
    }
  }

  // A number as it stands in the text, not yet converted, so that error messages can quote it
  // exactly and the caller decides about range.
  struct Number {
    std::string_view text;
    bool integer;  // digits only: no sign, fraction or exponent
    std::size_t at;
  };

  // Follows the JSON grammar piece by piece: an optional minus, an integer part without leading
  // zeros, then an optional fraction and exponent that each need at least one digit. `0` and
  // `-0.5e+3` pass; `01`, `.5`, `1.` and `1e` are errors. Only the first part can leave `integer`
  // true.
  Number number() {
    skip_ws();
    const std::size_t start = pos_;
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '-') {
      integer = false;
      ++pos_;
    }
    if (pos_ >= s_.size() || !digit(s_[pos_])) error_here("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && digit(s_[pos_])) error_here("invalid number");
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) error_here("invalid number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) error_here("invalid number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    return Number{s_.substr(start, pos_ - start), integer, start};
  }

  void literal(std::string_view word) {
    skip_ws();
    // substr clamps at the end of the text, so a cut-off `tru` compares unequal instead of reading
    // past it. What follows the word is not looked at: in `truex` the x is left for the caller's
    // next check to refuse.
    if (s_.substr(pos_, word.size()) != word) error_here("expected ident");
    pos_ += word.size();
  }

  // Skips one well-formed value of any depth without recursion.
  void skip_value() {
    // Holds the opening bracket of each container still open, which tells what may follow a value.
    // For `{"a":[1,2]}` it grows to `{[` after the key, the comma after 1 leads back for another
    // value, `]` and `}` pop it empty, and the function returns.
    std::vector<char> stack;
    while (true) {
      int c = peek();
      bool closed = false;
      if (c == '{') {
        enter();
        ++pos_;
        if (peek() == '}') {
          ++pos_;
          leave();
          closed = true;
        } else {
          stack.push_back('{');
          // A key and its colon are consumed together, so the loop's next turn starts at the
          // member's value. The empty object was handled above because a key is mandatory from
          // here on.
          member_key_skip();
          continue;
        }
      } else if (c == '[') {
        enter();
        ++pos_;
        if (peek() == ']') {
          ++pos_;
          leave();
          closed = true;
        } else {
          stack.push_back('[');
          continue;
        }
      } else {
        scalar_skip();
        closed = true;
      }
      // After a complete value: close containers or move to the next element.
      while (closed) {
        if (stack.empty()) return;
        int n = peek();
        if (n == ',') {
          ++pos_;
          // After a comma an object must go on with a key and a list with a value, so a trailing
          // comma fails in both: `{"a":1,}` on the missing key, `[1,]` in scalar_skip.
          if (stack.back() == '{') member_key_skip();
          closed = false;
        } else if (n == (stack.back() == '{' ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          leave();
        } else if (n < 0) {
          error_here(stack.back() == '{' ? "EOF while parsing an object"
                                         : "EOF while parsing a list");
        } else {
          error_here(stack.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
    }
  }

  // Describes the scalar (or container) at the current position for a type error, without
  // consuming it.
  std::string describe_here() {
    const std::size_t save = pos_;
    int c = peek();
    std::string d;
    if (c == '"') {
      std::string v;
      // A malformed string or number gets a generic name here instead of an error, since
      // type_error runs skip_value afterwards and that reports the real syntax error.
      try {
        string(&v, false);
        d = fmt::format("string \"{}\"", v);
      } catch (const ReadError&) {
        d = "string";
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      try {
        Number n = number();
        // `integer` is false for anything with a minus sign, so negative whole numbers are
        // recognised by the absence of a point and an exponent: `-7` is described as an integer,
        // `-7.0` as floating point.
        d = n.integer || (n.text.size() > 1 && n.text[0] == '-' &&
                          n.text.find_first_of(".eE") == std::string_view::npos)
                ? fmt::format("integer `{}`", n.text)
                : fmt::format("floating point `{}`", n.text);
      } catch (const ReadError&) {
        d = "number";
      }
    } else if (c == 't' || c == 'f') {
      d = c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == 'n') {
      d = "null";
    } else if (c == '[') {
      d = "sequence";
    } else if (c == '{') {
      d = "map";
    } else {
      d = "value";
    }
    pos_ = save;
    return d;
  }

  // Fails unless the next byte can start a JSON value (so that syntax errors win over types).
  void require_value_start() {
    int c = peek();
    if (c < 0) error_here("EOF while parsing a value");
    if (!(c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
          c == 'f' || c == 'n')) {
      error_here("expected value");
    }
  }

  // Checks that the value here is well-formed before reporting its type as wrong.
  [[noreturn]] void type_error(std::string_view expected) {
    // Callers have peeked before, so this is the first byte of the value rather than the white
    // space in front of it. For `[1,}` where a string was expected, skip_value throws "expected
    // value" and the type message is never built.
    const std::size_t at = pos_;
    std::string d = describe_here();
    const std::size_t save = pos_;
    skip_value();  // a malformed value reports its syntax error instead
    pos_ = save;
    error_at(fmt::format("invalid type: {}, expected {}", d, expected), at);
  }

  std::size_t pos() const { return pos_; }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::uint32_t hex4() {
    // Checked once for all four digits, so the loop below can index without testing. Moving pos_
    // to the end makes the error point at where the text stops.
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      error_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[pos_];
      int d;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        error_here("invalid escape");
      }
      v = (v << 4) | static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // Picks the shortest UTF-8 form by range, six payload bits per continuation byte. 0x4E2D takes
  // three bytes: 0xE0 | 4, 0x80 | 0x38, 0x80 | 0x2D, that is E4 B8 AD. Surrogates must have been
  // combined or refused before the call.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void member_key_skip() {
    if (peek() != '"') {
      if (pos_ >= s_.size()) error_here("EOF while parsing an object");
      error_here("key must be a string");
    }
    string(nullptr, false);
    expect(':', "an object");
  }

  void scalar_skip() {
    int c = peek();
    if (c == '"') {
      string(nullptr, false);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number();
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else if (c < 0) {
      error_here("EOF while parsing a value");
    } else {
      error_here("expected value");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- typed values ----

void read_text(Reader& r, std::string& out) {
  // Comes before the type check so that an empty or broken text is reported as a syntax error, not
  // as a wrong type. The other typed readers start the same way.
  r.require_value_start();
  if (r.peek() != '"') r.type_error("a string");
  // Reader::string appends, so whatever default the field held has to go first. null is not
  // accepted as text: it ends in type_error like any other non-string.
  out.clear();
  r.string(&out, true);
}

void read_u64(Reader& r, std::uint64_t& out) {
  r.require_value_start();
  int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) r.type_error("u64");
  Reader::Number n = r.number();
  // Only plain digits are converted. `-5` is reported as an invalid value and `1.5` or `1e3` as an
  // invalid type, even where the exponent form would denote a whole number; `-0` is refused too.
  if (!n.integer) {
    const bool negative_int =
        n.text[0] == '-' && n.text.find_first_of(".eE") == std::string_view::npos;
    r.error_at(fmt::format("invalid {}: {} `{}`, expected u64", negative_int ? "value" : "type",
                           negative_int ? "integer" : "floating point", n.text),
               n.at);
  }
  std::uint64_t v = 0;
  for (char d : n.text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    // Tests before multiplying, so v * 10 + digit cannot wrap. With v = 1844674407370955161 a last
    // digit of 5 still fits and gives UINT64_MAX, while for 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - digit) / 10) {
      r.error_at(fmt::format("invalid value: integer `{}` out of range, expected u64", n.text),
                 n.at);
    }
    v = v * 10 + digit;
  }
  out = v;
}

void read_bool(Reader& r, bool& out) {
  r.require_value_start();
  int c = r.peek();
  if (c == 't') {
    r.literal("true");
    out = true;
  } else if (c == 'f') {
    r.literal("false");
    out = false;
  } else {
    r.type_error("a boolean");
  }
}

// Reads a whole array, replacing what `out` held. read_elem takes the reader and one element,
// which lets the same loop serve strings and nested records. After a comma it demands another
// value, so `[1,]` fails.
template <class T, class ReadElem>
void read_list(Reader& r, std::vector<T>& out, ReadElem read_elem) {
  r.require_value_start();
  if (r.peek() != '[') r.type_error("a sequence");
  r.enter();
  r.expect('[', "a list");
  out.clear();
  if (r.peek() == ']') {
    r.expect(']', "a list");
    r.leave();
    return;
  }
  while (true) {
    // A new element each time round: optional fields absent from one record keep their defaults
    // instead of inheriting the previous record's values.
    T v{};
    read_elem(r, v);
    out.push_back(std::move(v));
    int c = r.peek();
    if (c == ',') {
      r.expect(',', "a list");
      continue;
    }
    if (c == ']') {
      r.expect(']', "a list");
      r.leave();
      return;
    }
    if (c < 0) r.error_here("EOF while parsing a list");
    r.error_here("expected `,` or `]`");
  }
}

// ---- records ----

struct Field {
  std::string_view name;
  bool required;
  // Stores into the record by reference, so a table must not outlive the read function that built
  // it.
  std::function<void(Reader&)> read;
};

// Reads one record in object or positional form. `required_prefix` is the number of leading
// required fields (the shortest positional form).
void read_record(Reader& r, std::string_view struct_name, std::span<Field> fields) {
  // One past the last required field, so an optional field standing before a required one would
  // count as well. It comes to 4 for Manifest, 1 for Peer and 0 for AnnounceResp, which therefore
  // accepts `[]`.
  std::size_t required_prefix = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required) required_prefix = i + 1;
  }
  r.require_value_start();
  const int c = r.peek();
  if (c == '{') {
    r.enter();
    r.expect('{', "an object");
    // Tracks which table entries have appeared, for both the duplicate check and the missing-field
    // check.
    std::vector<bool> seen(fields.size(), false);
    if (r.peek() == '}') {
      r.expect('}', "an object");
    } else {
      while (true) {
        if (r.peek() != '"') {
          if (r.peek() < 0) r.error_here("EOF while parsing an object");
          r.error_here("key must be a string");
        }
        // peek has moved to the opening quote, so a duplicate is reported at the key itself and
        // not after it.
        const std::size_t key_at = r.pos();
        std::string key;
        r.string(&key, true);
        r.expect(':', "an object");
        bool known = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name == key) {
            // Refused rather than letting the later value win. Unknown keys are not tracked and
            // may repeat.
            if (seen[i]) r.error_at(fmt::format("duplicate field `{}`", key), key_at);
            seen[i] = true;
            fields[i].read(r);
            known = true;
            break;
          }
        }
        // Unknown members are ignored, which lets a peer send additional fields, but their values
        // must still be well-formed and stay within the depth limit.
        if (!known) r.skip_value();
        int n = r.peek();
        if (n == ',') {
          r.expect(',', "an object");
          continue;
        }
        if (n == '}') {
          r.expect('}', "an object");
          break;
        }
        if (n < 0) r.error_here("EOF while parsing an object");
        r.error_here("expected `,` or `}`");
      }
    }
    // Runs only after the closing brace, because members may come in any order. The first missing
    // field in table order is the one named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        r.error_here(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    r.leave();
    return;
  }
  if (c == '[') {
    r.enter();
    r.expect('[', "a list");
    std::size_t n = 0;
    if (r.peek() != ']') {
      while (true) {
        // Reached when another element follows the last field. Five elements for Frame's four
        // fields give "invalid length 5", as n is still 4 here.
        if (n >= fields.size()) {
          r.error_here(fmt::format("invalid length {}, expected struct {} with {} elements", n + 1,
                                   struct_name, fields.size()));
        }
        fields[n].read(r);
        ++n;
        int d = r.peek();
        if (d == ',') {
          r.expect(',', "a list");
          continue;
        }
        if (d == ']') break;
        if (d < 0) r.error_here("EOF while parsing a list");
        r.error_here("expected `,` or `]`");
      }
    }
    // A positional record may stop early, provided that the omitted tail is all optional; those
    // fields keep their defaults.
    if (n < required_prefix) {
      r.error_here(fmt::format("invalid length {}, expected struct {} with {} elements", n,
                               struct_name, fields.size()));
    }
    r.expect(']', "a list");
    r.leave();
    return;
  }
  r.type_error(fmt::format("struct {}", struct_name));
}

void read_file_entry(Reader& r, FileEntry& e) {
  // Table order is also the positional order, so `["a",1,"b"]` fills path, size and sha256.
  // Reordering or inserting entries changes what array-form input means; the same holds for the
  // tables below.
  std::array<Field, 3> f{{
      {"path", true, [&](Reader& rr) { read_text(rr, e.path); }},
      {"size", true, [&](Reader& rr) { read_u64(rr, e.size); }},
      {"sha256", true, [&](Reader& rr) { read_text(rr, e.sha256); }},
  }};
  read_record(r, "FileEntry", f);
}

void read_manifest(Reader& r, Manifest& m) {
  // cert_fp stands last because it is optional: a four-element array without it is still complete.
  std::array<Field, 5> f{{
      {"name", true, [&](Reader& rr) { read_text(rr, m.name); }},
      {"id", true, [&](Reader& rr) { read_text(rr, m.id); }},
      {"total", true, [&](Reader& rr) { read_u64(rr, m.total); }},
      {"files", true, [&](Reader& rr) { read_list(rr, m.files, read_file_entry); }},
      {"cert_fp", false, [&](Reader& rr) { read_text(rr, m.cert_fp); }},
  }};
  read_record(r, "Manifest", f);
}

void read_peer(Reader& r, Peer& p) {
  std::array<Field, 5> f{{
      {"addr", true, [&](Reader& rr) { read_text(rr, p.addr); }},
      {"priv_ip", false, [&](Reader& rr) { read_list(rr, p.priv_ip, read_text); }},
      {"cert_fp", false, [&](Reader& rr) { read_text(rr, p.cert_fp); }},
      {"seen", false, [&](Reader& rr) { read_text(rr, p.seen); }},
      {"dev", false, [&](Reader& rr) { read_text(rr, p.dev); }},
  }};
  read_record(r, "Peer", f);
}

void read_announce_resp(Reader& r, AnnounceResp& a) {
  // Nothing is required, so `{}` parses too and yields the defaults; judging whether a reply makes
  // sense is left to the caller.
  std::array<Field, 4> f{{
      {"ok", false, [&](Reader& rr) { read_bool(rr, a.ok); }},
      {"you", false, [&](Reader& rr) { read_text(rr, a.you); }},
      {"peers", false, [&](Reader& rr) { read_list(rr, a.peers, read_peer); }},
      {"error", false, [&](Reader& rr) { read_text(rr, a.error); }},
  }};
  read_record(r, "AnnounceResp", f);
}

void read_manifest_resp(Reader& r, ManifestResp& m) {
  std::array<Field, 4> f{{
      {"ok", false, [&](Reader& rr) { read_bool(rr, m.ok); }},
      {"manifest", false,
       [&](Reader& rr) {
         rr.require_value_start();
         // The one field in these tables where null is allowed; it gives the same empty result as
         // leaving the member out.
         if (rr.peek() == 'n') {
           rr.literal("null");
           m.manifest.reset();
           return;
         }
         // Filled separately and moved in at the end, so the optional gets a value only once the
         // nested object has been read completely.
         Manifest inner;
         read_manifest(rr, inner);
         m.manifest = std::move(inner);
       }},
      {"peers", false, [&](Reader& rr) { read_list(rr, m.peers, read_peer); }},
      {"error", false, [&](Reader& rr) { read_text(rr, m.error); }},
  }};
  read_record(r, "ManifestResp", f);
}

void read_frame(Reader& r, Frame& fr) {
  // Only t is required. Whether i, from and to were present cannot be told afterwards, since an
  // absent one just keeps its default.
  std::array<Field, 4> f{{
      {"t", true, [&](Reader& rr) { read_text(rr, fr.t); }},
      {"i", false, [&](Reader& rr) { read_u64(rr, fr.i); }},
      {"from", false, [&](Reader& rr) { read_u64(rr, fr.from); }},
      {"to", false, [&](Reader& rr) { read_u64(rr, fr.to); }},
  }};
  read_record(r, "Frame", f);
}

// Starts from a value-initialised record, and finish runs before it is returned, so success means
// that the entire text was one record. Only ReadError becomes an Error value; other exceptions,
// such as a failed allocation, pass through.
template <class T, class Fn>
Result<T> parse_whole(std::string_view json, Fn read) {
  try {
    Reader r(json);
    T v{};
    read(r, v);
    r.finish();
    return v;
  } catch (const ReadError& e) {
    return fail(e.text);
  }
}

}  // namespace

// The text is needed only during the call, as the record owns copies of its strings.
Result<Manifest> parse_manifest(std::string_view json) {
  return parse_whole<Manifest>(json, read_manifest);
}
Result<FileEntry> parse_file_entry(std::string_view json) {
  return parse_whole<FileEntry>(json, read_file_entry);
}
Result<Peer> parse_peer(std::string_view json) { return parse_whole<Peer>(json, read_peer); }
Result<AnnounceResp> parse_announce_resp(std::string_view json) {
  return parse_whole<AnnounceResp>(json, read_announce_resp);
}
Result<ManifestResp> parse_manifest_resp(std::string_view json) {
  return parse_whole<ManifestResp>(json, read_manifest_resp);
}
Result<Frame> parse_frame(std::string_view json) { return parse_whole<Frame>(json, read_frame); }

// ---- writers ----

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, because the bytes of a multi-byte character could be negative as char and would
    // then pass for control characters below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// `first` decides about the separating comma, so a caller can append entries one at a time; the
// surrounding brackets are the caller's job.
void write_file_entry_json(std::string& out, const FileEntry& e, bool first) {
  if (!first) out.push_back(',');
  out += "{\"path\":";
  append_json_string(out, e.path);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += ",\"sha256\":";
  append_json_string(out, e.sha256);
  out.push_back('}');
}

namespace {
void append_files(std::string& out, const std::vector<FileEntry>& files) {
  out.push_back('[');
  for (std::size_t i = 0; i < files.size(); ++i) write_file_entry_json(out, files[i], i == 0);
  out.push_back(']');
}
}  // namespace

// The keys match the table in read_manifest, so the output can be read back by parse_manifest.
// cert_fp is written even when empty.
std::string write_manifest_json(const Manifest& m) {
  std::string out = "{\"name\":";
  append_json_string(out, m.name);
  out += ",\"id\":";
  append_json_string(out, m.id);
  out += ",\"total\":";
  out += std::to_string(m.total);
  out += ",\"files\":";
  append_files(out, m.files);
  out += ",\"cert_fp\":";
  append_json_string(out, m.cert_fp);
  out.push_back('}');
  return out;
}

// Every key is written on each call, empty strings and lists included, so the set of members does
// not depend on the values.
std::string write_announce_req_json(const AnnounceReq& r) {
  std::string out = "{\"id\":";
  append_json_string(out, r.id);
  out += ",\"name\":";
  append_json_string(out, r.name);
  out += ",\"total\":";
  out += std::to_string(r.total);
  out += ",\"port\":";
  out += std::to_string(r.port);
  out += ",\"cert_fp\":";
  append_json_string(out, r.cert_fp);
  out += ",\"files\":";
  append_files(out, r.files);
  out += ",\"priv_ip\":[";
  for (std::size_t i = 0; i < r.priv_ip.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, r.priv_ip[i]);
  }
  out += "],\"pub_addr\":";
  append_json_string(out, r.pub_addr);
  out += ",\"dev\":";
  append_json_string(out, r.dev);
  out += ",\"complete\":";
  out += r.complete ? "true" : "false";
  out += ",\"nat\":";
  append_json_string(out, r.nat);
  out.push_back('}');
  return out;
}

// Sets nothing but the id; the other fields stay at Manifest's defaults.
Manifest manifest_for_id(std::string id) {
  Manifest m;
  m.id = std::move(id);
  return m;
}

}  // namespace zyv::varo
