// Pieces of the selftest verb that tests check on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "transport/stun.h"
#include "zyv/error.h"

namespace zyv::varo {

// 262,144 bytes; byte i is ((i * 1538481) >> 13) & 0xFF.
std::vector<std::uint8_t> selftest_payload();

// Creates `dir` anew with mode 0700 (it must not exist) and checks that what is there now is
// a folder of ours and not a symbolic link put in its place.
Result<void> make_private_dir(const std::filesystem::path& dir);

struct SelftestResult {
  bool local = false;
  std::string nat_item = "UNKNOWN";
  std::string relay = "SKIP";
  bool can_upload = false;
};

// "SELFTEST local=… nat=… relay=… can_upload=…"
std::string selftest_line(const SelftestResult& r);
// "UPPER mapped=a,b" (or "mapped=-")
std::string nat_item_of(const NatReport& r);

}  // namespace zyv::varo
