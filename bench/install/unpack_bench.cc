// zyv_unpack_bench gen MIB FILE      writes MIB MiB of weight-like data (half floats of a
//                                    narrow range: compressible, but not trivially)
// zyv_unpack_bench zip ARCHIVE DIR   extract_zip into DIR
// zyv_unpack_bench 7z ARCHIVE DIR    extract_7z into DIR/payload (built-in reader only)
// zyv_unpack_bench 7z-any ARCHIVE DIR  extract_7z as the install does (external fallback on)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "install/extract.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zyv_unpack_bench gen MIB FILE | zip|7z|7z-any ARCHIVE DIR\n");
  return 2;
}

int gen(std::uint64_t mib, const char* file) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(42);
  std::normal_distribution<float> weight(0.0f, 0.02f);
  std::vector<std::uint16_t> block(1 << 19);  // 1 MiB of half floats
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (auto& h : block) {
      float f = weight(rng);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      // float32 -> float16 by truncation: sign, 5-bit exponent, 10-bit mantissa.
      std::uint32_t sign = (bits >> 16) & 0x8000;
      int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
      std::uint32_t mant = (bits >> 13) & 0x3ff;
      h = static_cast<std::uint16_t>(
          exp <= 0 ? sign : sign | (static_cast<std::uint32_t>(exp) << 10) | mant);
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 2));
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string mode = argv[1];
  if (mode == "gen") return gen(std::strtoull(argv[2], nullptr, 10), argv[3]);
  const std::filesystem::path archive = argv[2], dir = argv[3];
  zyv::Result<void> r;
  if (mode == "zip") {
    r = zyv::install::extract_zip(archive, dir);
  } else if (mode == "7z") {
    r = zyv::install::extract_7z(archive, dir / "payload", dir, zyv::install::SevenZipSearch{});
  } else if (mode == "7z-any") {
    r = zyv::install::extract_7z(archive, dir / "payload", dir);
  } else {
    return usage();
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  return 0;
}
