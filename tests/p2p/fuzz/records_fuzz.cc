// libFuzzer target for the record reader: every reader on the same bytes, and for every
// manifest that reads, write -> read must give the same manifest back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace zyv::varo;
  (void)parse_announce_resp(in);
  (void)parse_frame(in);
  (void)parse_peer(in);
  (void)parse_file_entry(in);
  if (auto mr = parse_manifest_resp(in); mr && mr->manifest) {
    auto again = parse_manifest(write_manifest_json(*mr->manifest));
    if (!again || !(*again == *mr->manifest)) std::abort();
  }
  if (auto m = parse_manifest(in)) {
    auto again = parse_manifest(write_manifest_json(*m));
    if (!again || !(*again == *m)) std::abort();
  }
  return 0;
}
