#include "bridge/wire.h"

#include <bit>
#include <cstring>
#include <limits>

#include "bridge/runtime.h"
#include "util/files.h"
#include "zyv/platform/text.h"

namespace zyv::bridge {

DecodeError::DecodeError(const std::string& message) : std::runtime_error(message) {
  note_raise_site();
}

WireReader::WireReader(std::uint8_t* block, std::int32_t vector_length, std::int32_t data_length,
                       BlockRelease release)
    : block_(block),
      vector_length_(
          block == nullptr || vector_length < 0 ? 0 : static_cast<std::size_t>(vector_length)),
      data_length_(data_length),
      release_(release) {}

WireReader::~WireReader() { release(); }

void WireReader::release() {
  if (block_ != nullptr && release_ != nullptr) release_(block_);
  block_ = nullptr;
}

const std::uint8_t* WireReader::take(std::size_t n) {
  // Every read lies inside the vector; a length larger than what remains ends here too,
  // before anything is reserved for it.
  if (block_ == nullptr && n > 0) throw DecodeError("argument block ended early");
  if (n > vector_length_ - pos_) throw DecodeError("argument block ended early");
  const std::uint8_t* p = block_ + pos_;
  pos_ += n;
  return p;
}

std::int32_t WireReader::read_i32() {
  const std::uint8_t* p = take(4);
  std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                    std::uint32_t(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

bool WireReader::read_bool() { return *take(1) != 0; }

std::uint32_t WireReader::read_u32() { return static_cast<std::uint32_t>(read_i32()); }

std::string WireReader::read_text() {
  std::int32_t n = read_i32();
  if (n < 0) throw DecodeError("negative text length");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  if (!platform::is_valid_utf8(s)) throw DecodeError("text argument is not UTF-8");
  return s;
}

std::optional<std::string> WireReader::read_optional_text() {
  if (!read_bool()) return std::nullopt;
  return read_text();
}

std::vector<std::string> WireReader::read_text_list() {
  std::int32_t n = read_i32();
  if (n < 0) throw DecodeError("negative list count");
  std::vector<std::string> out;
  // Each element takes at least its 4-byte length: never reserve past what the block holds.
  std::size_t left = vector_length_ - pos_;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), left / 4));
  for (std::int32_t i = 0; i < n; ++i) out.push_back(read_text());
  return out;
}

void WireReader::finish() {
  if (static_cast<std::int64_t>(pos_) != data_length_) {
    throw DecodeError("argument block length " + std::to_string(data_length_) +
                      ", arguments took " + std::to_string(pos_));
  }
  release();
}

WireWriter& WireWriter::status(std::uint8_t s) {
  bytes_.push_back(s);
  return *this;
}

void WireWriter::put_le(std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

WireWriter& WireWriter::put_bool(bool v) {
  bytes_.push_back(v ? 1 : 0);
  return *this;
}
WireWriter& WireWriter::put_u32(std::uint32_t v) {
  put_le(v, 4);
  return *this;
}
WireWriter& WireWriter::put_i32(std::int32_t v) {
  put_le(static_cast<std::uint32_t>(v), 4);
  return *this;
}
WireWriter& WireWriter::put_u64(std::uint64_t v) {
  put_le(v, 8);
  return *this;
}
WireWriter& WireWriter::put_i64(std::int64_t v) {
  put_le(static_cast<std::uint64_t>(v), 8);
  return *this;
}
WireWriter& WireWriter::put_f64(double v) {
  put_le(std::bit_cast<std::uint64_t>(v), 8);
  return *this;
}

WireWriter& WireWriter::put_count(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("value too long for the bridge");
  }
  return put_i32(static_cast<std::int32_t>(n));
}

WireWriter& WireWriter::put_text(std::string_view v) {
  // The front end decodes every text as UTF-8, and one invalid byte fails the whole answer:
  // a text from outside (a file name, a tool's output, a parser's quote) crosses with U+FFFD
  // in place of each invalid sequence.
  if (!platform::is_valid_utf8(v)) return put_text(util::utf8_lossy(v));
  put_count(v.size());
  bytes_.insert(bytes_.end(), v.begin(), v.end());
  return *this;
}

WireWriter& WireWriter::put_optional_text(const std::optional<std::string>& v) {
  return put_optional(v, [](WireWriter& w, const std::string& s) { w.put_text(s); });
}

WireWriter& WireWriter::put_text_list(const std::vector<std::string>& v) {
  return put_list(v, [](WireWriter& w, const std::string& s) { w.put_text(s); });
}

std::vector<std::uint8_t> fault_report(std::string_view text) {
  WireWriter w;
  w.status(kStatusFault);
  // A text past the i32 limit is cut rather than lost, at a character's start.
  constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::string valid = util::utf8_lossy(text);
  w.put_text(util::utf8_prefix(valid, kMax));
  return std::move(w).take();
}

}  // namespace zyv::bridge
