// The byte encoding of the front-end bridge: argument blocks read by WireReader, answer
// blocks built by WireWriter. Values follow one another without tags or padding, numbers
// little-endian, texts and lists prefixed by a signed 32-bit length or count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zyv::bridge {

// The answer block's status byte.
inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusFault = 3;

// An argument block that cannot be read as the call's arguments.
// Raising one keeps the call trace of the raise site when trace capture is on.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& message);
};

// Releases an argument block; the bridge runtime's vector allocator in the library.
using BlockRelease = void (*)(std::uint8_t*);

// A cursor over one argument block. It owns the block: finish() or the destructor releases it.
class WireReader {
 public:
  WireReader(std::uint8_t* block, std::int32_t vector_length, std::int32_t data_length,
             BlockRelease release);
  ~WireReader();
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;

  bool read_bool();
  std::uint32_t read_u32();
  std::string read_text();
  std::optional<std::string> read_optional_text();
  std::vector<std::string> read_text_list();
  // Checks that every written byte was read and no more, then releases the block.
  void finish();

  std::size_t position() const { return pos_; }

 private:
  const std::uint8_t* take(std::size_t n);
  std::int32_t read_i32();
  void release();

  std::uint8_t* block_;
  std::size_t vector_length_;
  std::int64_t data_length_;
  std::size_t pos_ = 0;
  BlockRelease release_;
};

// Builds one answer block by appending.
class WireWriter {
 public:
  WireWriter() = default;

  WireWriter& status(std::uint8_t s);
  WireWriter& put_bool(bool v);
  WireWriter& put_u32(std::uint32_t v);
  WireWriter& put_i32(std::int32_t v);
  WireWriter& put_u64(std::uint64_t v);
  WireWriter& put_i64(std::int64_t v);
  WireWriter& put_f64(double v);
  WireWriter& put_text(std::string_view v);
  WireWriter& put_count(std::size_t n);
  WireWriter& put_optional_text(const std::optional<std::string>& v);
  WireWriter& put_text_list(const std::vector<std::string>& v);

  // Any optional value: the flag, then the value by `put` when present.
  template <class T, class F>
  WireWriter& put_optional(const std::optional<T>& v, F&& put) {
    put_bool(v.has_value());
    if (v) put(*this, *v);
    return *this;
  }
  // Any list: the count, then each element by `put`, in order.
  template <class T, class F>
  WireWriter& put_list(const std::vector<T>& v, F&& put) {
    put_count(v.size());
    for (const auto& e : v) put(*this, e);
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void put_le(std::uint64_t v, int width);
  std::vector<std::uint8_t> bytes_;
};

// Status 3 and the text: what a fault inside a call answers.
std::vector<std::uint8_t> fault_report(std::string_view text);

}  // namespace zyv::bridge
