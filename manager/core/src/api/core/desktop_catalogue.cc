/*
 * Brings the catalogue into the core, works out from it what is still to download and for how
 * long, and runs a folder dialog as a child process. A fetch uses a clone of the store, puts the
 * catalogue and its app cards into the state together, sums the pending bytes and divides them by
 * a sampled speed. The state's lock is taken in separate steps, so the network work runs without
 * it. Without a core or a catalogue the results are empty.
 */
#include "api/core/desktop_catalogue.h"

#include <cmath>
#include <limits>

#include "catalogue/dist.h"
#include "catalogue/reading.h"
#include "install/deps.h"
#include "log/crash.h"
#include "net/http.h"
#include "state/core_state.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

namespace zyv::api {

namespace {

// Takes the first non-empty URL in section order; entries without a file list are passed over.
// With none at all the probe returns 0.0 before it opens a connection.
std::optional<std::string> sample_url(const catalogue::Catalogue& catalogue) {
  const auto deps = catalogue.section("deps");
  for (std::size_t i = 0; i < deps.size(); ++i) {
    auto files = catalogue::dist_files(deps.entry(i));
    if (!files) continue;
    for (const auto& f : *files) {
      if (!f.url.empty()) return f.url;
    }
  }
  return std::nullopt;
}

}  // namespace

double probe_download_speed(const catalogue::Catalogue& catalogue,
                            const SpeedSampleOptions& options) {
  auto url = sample_url(catalogue);
  if (!url) return 0.0;
  net::ClientOptions co;
  co.connect_timeout_ms = options.connect_timeout_ms;
  co.default_timeout_ms = options.total_timeout_ms;
  co.buffer_size = 65536;
  net::Client client(co);
  auto resolved = catalogue::resolve_url_host(*url);
  net::Request req;
  req.url = resolved ? *resolved : *url;
  // Identity encoding keeps the counted bytes equal to the file's own bytes, and the cache header
  // asks for a fresh transfer rather than a stored copy.
  req.headers = {{"Cache-Control", "no-cache, no-store"}, {"Accept-Encoding", "identity"}};
  req.range_from = 0;
  // Both ends of a byte range are inclusive, so 0 to 8388607 is 8388608 bytes, or 8 MiB.
  req.range_to = 8388607;
  req.buffer_size = 65536;
  req.ca_file = options.ca_file;

  bool head_ok = false;
  // Set when a 2xx head arrives, so connecting and waiting for the server do not lower the
  // measured speed.
  std::chrono::steady_clock::time_point start;
  std::uint64_t total = 0;
  auto expired = [&] { return std::chrono::steady_clock::now() - start >= options.read_for; };
  req.on_headers = [&](long status, const net::Headers&) {
    if (status < 200 || status > 299) return false;
    head_ok = true;
    start = std::chrono::steady_clock::now();
    return true;
  };
  // A chunk that arrives after the reading time is dropped uncounted; one during which the time
  // runs out still counts, and then the transfer stops.
  req.on_data = [&](const char*, std::size_t len) {
    if (expired()) return false;
    total += len;
    return !expired();
  };
  auto r = client.perform(req);
  // A transfer cut after the head (by us after the reading time, or by a read error) still
  // measured what it read.
  if (!head_ok) return 0.0;
  if (r && (r->status < 200 || r->status > 299)) return 0.0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A tiny body can end almost at once; the 1 ms floor keeps the division finite.
  if (secs < 0.001) secs = 0.001;
  return static_cast<double>(total) / secs;
}

PendingSummary core_fetch_catalogue(const DesktopCatalogueOptions& opts) {
  auto core = state::core_slot_get();
  if (!core) return {};
  const store::Store st = core->with([](state::CoreState& s) { return s.store.clone(); });
  catalogue::AppInfoCollector cards;
  auto fetched = catalogue::fetch_manifest(st, std::nullopt, opts.fetch, cards.hook());
  std::optional<catalogue::Catalogue> cat;
  if (fetched) {
    std::vector<catalogue::AppInfo> apps = cards.take(*fetched);
    // Catalogue and cards change under one hold of the lock, so no reader sees the new one beside
    // the old other.
    core->with([&](state::CoreState& s) {
      s.catalogue = *fetched;
      s.apps = std::move(apps);
    });
    cat = std::move(*fetched);
  } else {
    cat = core->with([](state::CoreState& s) { return s.catalogue; });
    if (!cat) return {};
  }
  PendingSummary sum = core->with(
      [&](state::CoreState& s) { return install::pending_download_summary(s.store, *cat); });
  if (sum.pending > 0) {
    sum.speed = probe_download_speed(*cat, opts.sample);
    // A failed probe (0.0) or a rate up to 512 bytes per second leaves the time unset. Otherwise
    // 10,000,000 bytes at 4,000,000 per second is 2.5, cut to 2 seconds, and anything under one
    // second becomes 1. The limit is checked before the cast, because converting a double beyond
    // the int32 range is undefined.
    if (sum.speed > 512.0) {
      double secs = std::trunc(static_cast<double>(sum.pending) / sum.speed);
      std::int32_t r = 0;
      if (std::isnan(secs)) {
        r = 0;
      } else if (secs >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        r = std::numeric_limits<std::int32_t>::max();
      } else {
        r = static_cast<std::int32_t>(secs);
      }
      sum.remaining_seconds = r < 1 ? 1 : r;
    }
  }
  return sum;
}

std::string core_manifest_value() {
  auto core = state::core_slot_get();
  if (!core) return {};
  return core->with([](state::CoreState& s) -> std::string {
    if (!s.catalogue) return {};
    try {
      return s.catalogue->compact_text();
    } catch (const std::exception&) {
      return {};
    }
  });
}

PendingSummary core_catalogue() {
  auto core = state::core_slot_get();
  if (!core) return {};
  return core->with([](state::CoreState& s) -> PendingSummary {
    if (!s.catalogue) return {};
    // What the service installed in its own process counts: its records come from the file.
    // The front end asks every poll: the GPU query behind the torch build runs once.
    s.store.refresh_install_records();
    return install::pending_download_summary_for(s.store, *s.catalogue,
                                                 install::torch_variant_once());
  });
}

std::string core_pick_folder(std::string_view start) {
  static constexpr const char* kTitle = "选择剪映草稿目录";
  platform::SpawnOptions o;
  const std::string from(start);
  if (platform::find_program("zenity")) {
    o.program = "zenity";
    o.args = {"--file-selection", "--directory", std::string("--title=") + kTitle};
    // The trailing slash makes zenity open inside the folder instead of selecting it in its
    // parent.
    if (!from.empty()) o.args.push_back("--filename=" + from + "/");
  } else if (platform::find_program("kdialog")) {
    o.program = "kdialog";
    o.args = {"--getexistingdirectory"};
    // kdialog reads the start folder as the argument of --getexistingdirectory, so it must come
    // before the title.
    if (!from.empty()) o.args.push_back(from);
    o.args.insert(o.args.end(), {"--title", kTitle});
  } else {
    log::soft_fail("ui", "pick_folder",
                   std::optional<Error>(Error("没有可用的选择目录对话框（zenity 或 kdialog）")));
    return {};
  }
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  auto r = platform::run(std::move(o));
  // A cancelled dialog exits non-zero and gives the same empty string as one that could not run.
  if (!r || !r->status.success()) return {};
  return platform::trim_unicode(util::utf8_lossy(r->out));
}

}  // namespace zyv::api
