/*
 * Decides which catalogue dependencies still need installing by comparing catalogue entries with
 * the settings' records and the files on disk. The torch variant comes from one nvidia-smi run
 * whose output is reduced to cu126 or cu128. pending_deps obtains that variant and hands it to
 * pending_deps_for, which turns the entries not in place into install units. dep_entries and
 * deps_status_report walk the same catalogue section for display and logs, without asking the GPU.
 */
#include "install/deps.h"

#include <charconv>

#include "catalogue/dist.h"
#include "install/place.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

namespace zyv::install {

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
  // unchanged.
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool is_known_dep(std::string_view name) {
  if (name.empty()) return false;
  if (name == "ffmpeg" || name == "ort_cuda" || name == "runtime" || name == "libtorch")
    return true;
  return name.size() > 8 && name.substr(0, 8) == "libtorch";
}

std::string torch_variant_from_output(std::string_view output) {
  // Owns the bytes that rest, line, name and cap point into, so it must outlive them.
  const std::string text = util::utf8_lossy(output);
  std::string_view rest(text);
  if (rest.empty()) return std::string(kTorchCu126);
  // With several GPUs the first one listed decides. Without a newline the whole text is the line.
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::string(kTorchCu126);
  const std::string_view name = line.substr(0, comma);
  // "RTX 5090, 12.0" splits into the name "RTX 5090" and the capability " 12.0", which trims to
  // 12.0 and gives cu128; 8.9 would give cu126. Further columns are cut off.
  std::string_view cap = line.substr(comma + 1);
  cap = cap.substr(0, cap.find(','));
  const std::string trimmed = platform::trim_unicode(cap);
  // A plain decimal number, as the tool prints the compute capability.
  double value = 0;
  const char* first = trimmed.data();
  const char* last = first + trimmed.size();
  // from_chars doesn't accept a leading plus sign itself.
  if (!trimmed.empty() && *first == '+') ++first;  // "+9.0" is a number too
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole field has to be consumed: "12.0x" stops before the x and doesn't count as a number.
  const bool parses = !trimmed.empty() && ec == std::errc() && ptr == last;
  // A readable number settles it alone; the name is consulted only when there is none.
  if (parses) return std::string(value >= 10.0 ? kTorchCu128 : kTorchCu126);
  const std::string up = upper_ascii(name);
  for (const char* marker : {"RTX 50", "B100", "B200"})
    if (up.find(marker) != std::string::npos) return std::string(kTorchCu128);
  return std::string(kTorchCu126);
}

std::string torch_variant(const DepsTimings& timings) {
  platform::SpawnOptions o;
  o.program = "nvidia-smi";
  o.args = {"--query-gpu=name,compute_cap", "--format=csv,noheader,nounits"};
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::null_device();
  o.capture_limit = 1 << 20;
  auto r = platform::run(o, timings.gpu_query_timeout);
  // The order matters: r may hold no result, and its fields are read only after that test.
  if (!r || r->timed_out || !r->status.success()) return std::string(kTorchCu126);
  return torch_variant_from_output(r->out);
}

const std::string& torch_variant_once() {
  // Initialising a function static makes concurrent first callers wait for the one query. It runs
  // with the default timeout, and a cu126 that came from a failed query also stays for the life of
  // the process.
  static const std::string variant = torch_variant();
  return variant;
}

bool dep_applies(const Json& entry, std::string_view variant) {
  const Json* when = util::json_member(entry, "when");
  // A "when" that is no object, or is empty, counts as no rule.
  if (!when || !when->is_object() || when->empty()) return true;
  const Json* torch = util::json_member(*when, "torch");
  if (!torch) return true;
  std::vector<std::string> list;
  if (torch->is_string()) {
    const std::string& s = torch->get_ref<const std::string&>();
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is flushed too. "libtorch_cu126,
    // libtorch_cu128" yields a piece at index 14, an empty one at 15 that is dropped, and the
    // second at 30.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == ',' || s[i] == ' ' || s[i] == '\t' || s[i] == '\r' ||
          s[i] == '\n') {
        std::string piece = platform::trim_unicode(std::string_view(s).substr(start, i - start));
        if (!piece.empty()) list.push_back(std::move(piece));
        start = i + 1;
      }
    }
  } else if (torch->is_array()) {
    for (const auto& e : *torch) {
      if (!e.is_string()) continue;
      std::string piece = platform::trim_unicode(e.get_ref<const std::string&>());
      if (!piece.empty()) list.push_back(std::move(piece));
    }
  }
  // Also reached when "torch" is neither string nor array, or holds nothing but blanks and
  // non-strings: such a rule admits every variant.
  if (list.empty()) return true;
  for (const auto& v : list)
    if (v == variant) return true;
  return false;
}

std::vector<std::string> deps_without_payload(const catalogue::Catalogue& catalogue) {
  std::vector<std::string> out;
  const auto deps = catalogue.section("deps");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const auto& e = deps.summary(i);
    // Unknown names are left out, so an entry outside the runtime set can't block an install.
    if (is_known_dep(e.name) && !e.has_payload) out.push_back(e.name);
  }
  return out;
}

bool dep_in_place(const store::Store& store, const std::string& name, const std::string& version,
                  const Json& entry) {
  // The record is checked first, which spares the look at the files when it doesn't match.
  // verify_installed_files returns a description of the problem, so no value means the files
  // passed.
  return store.dep_recorded(name, version, catalogue::entry_sha256(entry)) &&
         !verify_installed_files(store.root, entry, name, "dep").has_value();
}

std::vector<InstallUnit> pending_deps(const store::Store& store,
                                      const catalogue::Catalogue& catalogue,
                                      const std::vector<std::string>& wanted,
                                      const DepsTimings& timings) {
  // Starts the tool on each call, waiting up to the timeout; torch_variant_once is the cached way.
  const std::string variant = torch_variant(timings);
  return pending_deps_for(store, catalogue, wanted, variant);
}

std::vector<InstallUnit> pending_deps_for(const store::Store& store,
                                          const catalogue::Catalogue& catalogue,
                                          const std::vector<std::string>& wanted,
                                          std::string_view variant) {
  std::vector<InstallUnit> out;
  const auto deps = catalogue.section("deps");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const std::string& name = deps.summary(i).name;
    // Known names are candidates whatever the variant; the "when" rule filters only names that
    // come in through wanted.
    bool candidate = is_known_dep(name);
    if (!candidate) {
      bool named = false;
      for (const auto& w : wanted)
        if (w == name) named = true;
      candidate = named && dep_applies(deps.entry(i), variant);
    }
    // A wanted entry with nothing to download is dropped silently here.
    if (!candidate || !deps.summary(i).has_payload) continue;
    const Json e = deps.entry(i);
    // A new version or digest in the catalogue no longer matches the record, so the dependency
    // becomes pending again even though its old files are there.
    if (dep_in_place(store, name, deps.summary(i).version, e)) continue;
    out.push_back(dep_unit(name, e, store.root));
  }
  return out;
}

std::vector<DepEntry> dep_entries(const store::Store& store,
                                  const std::optional<catalogue::Catalogue>& catalogue) {
  std::vector<DepEntry> out;
  // Without a catalogue there is nothing to compare with, which is no error.
  if (!catalogue) return out;
  const auto deps = catalogue->section("deps");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const auto& s = deps.summary(i);
    if (!is_known_dep(s.name)) continue;
    DepEntry d;
    d.version = s.version;
    // Checked anew on each call, so a front end that polls repeats the file check for each
    // recorded dependency.
    d.installed = dep_in_place(store, s.name, d.version, deps.entry(i));
    d.sha256 = s.sha256;
    d.name = s.name;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Json> deps_status_report(const store::Store& store,
                                     const catalogue::Catalogue& catalogue) {
  std::vector<Json> out;
  const auto deps = catalogue.section("deps");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    const auto& s = deps.summary(i);
    if (!is_known_dep(s.name)) continue;
    auto disk = verify_installed_files(store.root, deps.entry(i), s.name, "dep");
    Json rec = Json::object();
    // disk and mark are reported apart, so the log shows whether the files or the record keep a
    // dependency from being in place.
    rec["disk"] = disk ? *disk : std::string("ok");
    rec["mark"] = store.dep_recorded(s.name, s.version, s.sha256);
    rec["name"] = s.name;
    rec["version"] = s.version;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace zyv::install
