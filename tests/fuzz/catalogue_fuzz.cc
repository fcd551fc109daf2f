// The catalogue as read from a file: the strict reader, then everything the core builds from
// an accepted catalogue (cards, summary, distribution files, mirrors) and the copy the bridge
// hands out. A refused catalogue's error text is valid UTF-8 (it quotes the input).
#include "catalogue/dist.h"
#include "catalogue/fetch.h"
#include "catalogue/reading.h"
#include "fuzz_support.h"
#include "util/json_io.h"
#include "zyv/platform/text.h"

using namespace zyv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = fuzz::scratch() / "catalogue" / "manifest.json";
  fuzz::write_file(file, fuzz::bytes_of(data, size));
  auto got = catalogue::fetch_manifest_from(file.string());
  if (!got) {
    fuzz::require(platform::is_valid_utf8(got.error().full()));
    return 0;
  }
  const Json& doc = *got;
  fuzz::require(fuzz::nesting(doc) <= util::kMaxJsonDepth);
  (void)catalogue::manifest_result(doc);
  for (const char* section : {"apps", "models", "deps"}) {
    const Json* entries = util::json_member(doc, section);
    if (entries == nullptr || !entries->is_array()) continue;
    if (std::string_view(section) == "apps") (void)catalogue::app_infos_from_entries(*entries);
    for (const Json& entry : *entries) {
      if (auto files = catalogue::dist_files(entry)) {
        catalogue::add_mirror_urls(*files,
                                   catalogue::parse_mirrors(util::json_member(doc, "mirrors")));
      }
      (void)catalogue::entry_file_digests(entry);
      (void)catalogue::entry_total_size(entry);
      (void)catalogue::entry_has_payload(entry);
      if (const Json* id = util::json_member(entry, "id"); id && id->is_string()) {
        (void)catalogue::find_manifest_entry(doc, section, id->get<std::string>());
      }
    }
  }
  // As core_manifest_raw: written and read again in key order.
  fuzz::require(util::parse_sorted_json_strict(doc.dump()).has_value());
  (void)util::dump_pretty(doc);
  return 0;
}
