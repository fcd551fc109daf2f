// The catalogue as read from a file: the strict reader, then everything the core builds from
// an accepted catalogue (cards, summary, distribution files, mirrors) and the copies the bridge
// and the window hand out. A refused catalogue's error text is valid UTF-8 (it quotes the
// input). The kept catalogue agrees with the reader of the whole value: it refuses what that
// refuses, and its texts are that value's, byte for byte.
#include "catalogue/dist.h"
#include "catalogue/fetch.h"
#include "catalogue/reading.h"
#include "fuzz_support.h"
#include "util/json_io.h"
#include "zyv/platform/text.h"

using namespace zyv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = fuzz::scratch() / "catalogue" / "manifest.json";
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(file, text);
  auto got = catalogue::fetch_manifest_from(file.string());
  const auto whole = util::parse_sorted_json_strict(text);
  if (!got) {
    fuzz::require(platform::is_valid_utf8(got.error().full()));
    fuzz::require(!whole || !platform::is_valid_utf8(text));
    return 0;
  }
  fuzz::require(whole.has_value());
  const catalogue::Catalogue& doc = *got;
  fuzz::require(doc.sorted_text() == whole->dump());
  const Json value = doc.to_json();
  fuzz::require(fuzz::nesting(value) <= util::kMaxJsonDepth);
  fuzz::require(doc.compact_text() == util::dump_compact(value, JsonOrder::document));
  (void)catalogue::manifest_result(doc);
  const auto mirrors = catalogue::parse_mirrors(doc.value("mirrors"));
  for (const char* name : {"apps", "models", "deps"}) {
    const auto section = doc.section(name);
    if (std::string_view(name) == "apps") (void)catalogue::app_infos_from_section(section);
    for (std::size_t i = 0; i < section.size(); ++i) {
      const Json entry = section.entry(i);
      fuzz::require(section.summary(i) == catalogue::summarize_entry(entry));
      if (auto files = catalogue::dist_files(entry)) catalogue::add_mirror_urls(*files, mirrors);
      (void)catalogue::entry_file_digests(entry);
      if (const Json* id = util::json_member(entry, "id"); id && id->is_string()) {
        fuzz::require(
            catalogue::find_manifest_entry(doc, name, id->get<std::string>()).has_value());
      }
    }
  }
  (void)util::dump_pretty(value, JsonOrder::document);
  return 0;
}
