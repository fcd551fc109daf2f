// The bridge's argument decoder on any block: the first byte gives how many reads follow,
// the next bytes which ones, one more the difference between the written length and the
// vector's; the rest is the block. A read either stays inside the vector or fails.
#include <cstring>

#include "bridge/runtime.h"
#include "bridge/wire.h"
#include "fuzz_support.h"
#include "zyv/platform/text.h"

using namespace zyv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t reads = std::min<std::size_t>(data[0] % 16, size - 2);
  const std::uint8_t* ops = data + 1;
  const auto skew = static_cast<std::int8_t>(data[1 + reads]);
  const std::uint8_t* body = data + 2 + reads;
  const std::size_t len = size - 2 - reads;

  std::uint8_t* block = bridge::vec_new(static_cast<std::int32_t>(len));
  if (len > 0) std::memcpy(block, body, len);
  bridge::WireReader r(block, static_cast<std::int32_t>(len), static_cast<std::int32_t>(len) + skew,
                       &bridge::vec_free);
  try {
    for (std::size_t i = 0; i < reads; ++i) {
      switch (ops[i] % 6) {
        case 0:
          (void)r.read_bool();
          break;
        case 1:
          (void)r.read_u32();
          break;
        case 2:
          fuzz::require(platform::is_valid_utf8(r.read_text()));
          break;
        case 3:
          if (auto t = r.read_optional_text()) fuzz::require(platform::is_valid_utf8(*t));
          break;
        case 4:
          for (const auto& t : r.read_text_list()) fuzz::require(platform::is_valid_utf8(t));
          break;
        default:
          r.finish();
          return 0;
      }
      fuzz::require(r.position() <= len);
    }
    r.finish();
  } catch (const bridge::DecodeError&) {
  }
  return 0;
}
