/*
 * Builds the status of each requested application from three sources: a snapshot of the process
 * table, the GPU table printed by nvidia-smi, and the application's own JSON status file. The
 * first two are taken once per call and shared by all ids; the file is read per id. Pids found by
 * program name and the pid in the file are merged and checked against the snapshot, and what
 * survives decides whether the application runs. That result can overrule the state the file
 * reports.
 */
#include "app/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "catalogue/reading.h"
#include "install/install_item.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/proc_table.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

namespace zyv::app {

namespace {

std::map<std::int64_t, std::int64_t> query_gpu_table(std::chrono::milliseconds timeout) {
  platform::SpawnOptions o;
  o.program = "nvidia-smi";
  o.args = {"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"};
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::null_device();
  o.new_session = true;
  auto r = platform::run(o, timeout);
  // A tool that is missing, hangs or exits with an error gives an empty table, so no application
  // shows GPU memory.
  if (!r || r->timed_out || !r->status.success()) return {};
  return parse_gpu_table(util::utf8_lossy(r->out));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Keeps blank lines inside the text but not the empty rest after a last newline: "a\n\nb\n"
    // gives "a", "" and "b".
    if (end < text.size() || !line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string non_empty_str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The status file "<id>.json" of the status folder, when it reads as a JSON object.
std::optional<Json> read_status_file(const store::Store& store, std::string_view id) {
  // An id is a single path component here: one with a separator names no status file.
  if (!install::is_safe_component(id)) return std::nullopt;
  auto bytes = util::read_file(store.status_dir / fmt::format("{}.json", id));
  if (!bytes) return std::nullopt;
  auto v = util::parse_json_strict(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

}  // namespace

std::map<std::int64_t, std::int64_t> parse_gpu_table(std::string_view output) {
  std::map<std::int64_t, std::int64_t> table;
  for (std::string_view line : split_lines(output)) {
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    std::string_view rest = line.substr(comma + 1);
    std::string_view second = rest.substr(0, rest.find(','));
    // "1234, 512" gives 1234 → 512; the trim removes the blank after the comma. A memory value
    // that is not a number drops the line.
    auto pid = util::parse_i64(platform::trim_unicode(line.substr(0, comma)));
    auto mem = util::parse_i64(platform::trim_unicode(second));
    if (!pid || !mem) continue;
    table[*pid] = *mem;
  }
  return table;
}

std::string app_program_name(const std::optional<catalogue::Catalogue>& catalogue,
                             std::string_view id) {
  if (catalogue) {
    if (auto entry = catalogue::find_manifest_entry(*catalogue, "apps", id)) {
      std::string exe = non_empty_str(*entry, "exe");
      if (!exe.empty() && install::exe_name_valid(exe)) return exe;
    }
  }
  return fmt::format("{}_app.exe", id);
}

// Process-wide by nature: the process table it scans is the machine's, whichever core asks,
// and the status queries of every owner share its scans.
platform::ProcessWatch& process_watch() {
  // Built by the first call; concurrent first calls wait for it.
  static platform::ProcessWatch watch;
  return watch;
}

std::vector<AppStatus> app_statuses(const store::Store& store,
                                    const std::optional<catalogue::Catalogue>& catalogue,
                                    const std::vector<std::string>& ids, const Settings& settings) {
  // Held for the whole call, because `processes` refers into this snapshot.
  const std::shared_ptr<const platform::ProcessIndex> index =
      process_watch().index(settings.process_scan_reuse);
  const platform::ProcessIndex& processes = *index;
  const auto gpu = query_gpu_table(settings.gpu_query_timeout);
  // Read after the GPU query, which may take seconds, so that ages count from the end of that wait
  // and not from its start.
  const std::int64_t now = util::unix_now();

  std::vector<AppStatus> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    AppStatus st;
    st.app_id = id;
    const std::string recorded = store.app_version(id).value_or("");
    const std::string program = platform::unicode_lower(app_program_name(catalogue, id));

    std::vector<std::int64_t> pids;
    for (pid_t p : processes.pids_named(program)) pids.push_back(p);
    const std::optional<Json> file = read_status_file(store, id);
    if (file) {
      if (auto p = util::json_i64(*file, "pid")) pids.push_back(*p);
    }
    // The file may repeat a pid already found by name; without the removal its GPU memory would be
    // added twice. unique needs the sorted order, which also puts the lowest pid in front.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    // A pid counts only while some process with it runs, whatever its program.
    std::erase_if(pids, [&](std::int64_t p) {
      // The range check comes before the cast: with a 32-bit pid_t, 4294967297 would otherwise
      // turn into 1 and match an unrelated process.
      return p <= 0 || p > std::numeric_limits<pid_t>::max() ||
             !processes.has_pid(static_cast<pid_t>(p));
    });
    std::int64_t gpu_sum = 0;
    for (std::int64_t p : pids) {
      if (auto it = gpu.find(p); it != gpu.end()) gpu_sum += it->second;
    }
    const bool running = !pids.empty();
    if (running) st.pid = pids.front();
    // Stays unset for a sum of 0, so an application without GPU memory and a failed GPU query look
    // alike.
    if (gpu_sum > 0) st.gpu_mem_mb = gpu_sum;
    st.running = running;

    if (!file) {
      st.state = running ? "running" : "stopped";
      st.version = recorded;
      st.started_at = now;
      st.updated_at = now;
      st.source = "process";
    } else {
      const Json& f = *file;
      st.updated_at = util::json_i64(f, "updated_at").value_or(0);
      std::string reported = non_empty_str(f, "state");
      // These four states need a live process, so a leftover file that says "busy" reads as
      // "stopped". Other texts, even an empty one, are passed on as reported.
      if (!running && (reported == "running" || reported == "idle" || reported == "busy" ||
                       reported == "stopping")) {
        st.state = "stopped";
      } else {
        st.state = reported;
      }
      st.version = non_empty_str(f, "version");
      if (st.version.empty()) st.version = non_empty_str(f, "app_version");
      if (st.version.empty()) st.version = recorded;
      st.started_at = util::json_i64(f, "started_at").value_or(0);
      if (auto it = f.find("models"); it != f.end() && it->is_array()) {
        for (const Json& m : *it) {
          if (m.is_string()) st.models.push_back(m.get<std::string>());
        }
      }
      if (std::string err = non_empty_str(f, "error"); !err.empty()) st.error = err;
      st.has_status_file = true;
      // Wrapping arithmetic: a far-off "updated_at" must not overflow.
      const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                                 static_cast<std::uint64_t>(st.updated_at));
      // With the limit of 21, an age of 20 is fresh and 21 is stale. A missing "updated_at" counts
      // as 0, which makes the file very old; a time slightly in the future gives a negative age
      // and is not stale.
      st.stale = age >= kStatusStaleAfter;
      st.source = "status";
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace zyv::app
