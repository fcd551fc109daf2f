#include "selfupdate/manager_update.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "catalogue/dist.h"
#include "catalogue/fetch.h"
#include "catalogue/host_speed.h"
#include "download/engine.h"
#include "install/extract.h"
#include "install/file_set.h"
#include "log/crash.h"
#include "util/files.h"
#include "util/json_io.h"
#include "util/program_dir.h"
#include "util/version.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/system.h"

namespace zyv::selfupdate {

namespace fs = std::filesystem;

namespace {

// A version text that may become part of a folder and file name: 1 to 40 ASCII letters,
// digits, '.', '_', '-' or '+'.
bool usable_version_text(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

// Clears the in-flight flag however the download ends.
struct BusyRelease {
  ManagerUpdateContext& ctx;
  ~BusyRelease() {
    ctx.with([](UpdateRecord& r) { r.busy = false; });
  }
};

void set_failed(ManagerUpdateContext& ctx, std::string message) {
  ctx.with([&](UpdateRecord& r) {
    r.status.message = std::move(message);
    r.status.state = "failed";
  });
}

// Claims the in-flight flag; false while another manager download holds it.
bool claim(ManagerUpdateContext& ctx) {
  return ctx.with([](UpdateRecord& r) {
    if (r.busy) return false;
    r.busy = true;
    return true;
  });
}

// Removes whatever lies at `path` without following a link there.
void remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A fresh, empty staging folder that only its writer may change. A link lying at the path
// is removed, never followed; false when the folder cannot be made ours.
bool make_stage(const fs::path& stage) {
  remove_entry(stage);
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return false;
  // Something may have been put in place between the removal and the creation.
  if (fs::symlink_status(stage, ec).type() != fs::file_type::directory) return false;
  fs::permissions(stage,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  return !ec;
}

Result<std::optional<std::uint64_t>> size_of(const Json& manager) {
  auto v = catalogue::declared_size(manager, "size");
  if (!v) return fail(v.error());
  if (!*v || **v < 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**v));
}

// The package's own sources, then the catalogue-wide ones not already named.
std::vector<catalogue::Mirror> package_sources(ManagerUpdateContext& ctx, const Json& manager) {
  const Json* own = util::json_member(manager, "mirrors");
  if (own == nullptr) own = util::json_member(manager, "mirror");
  std::vector<catalogue::Mirror> sources = catalogue::parse_mirrors(own);
  ctx.with([&](UpdateRecord& r) {
    if (!r.job.catalogue) return;
    for (auto& m : catalogue::parse_mirrors(r.job.catalogue->value("mirrors"))) {
      bool known = std::any_of(sources.begin(), sources.end(),
                               [&](const catalogue::Mirror& e) { return e.url == m.url; });
      if (!known) sources.push_back(std::move(m));
    }
  });
  return sources;
}

// Every file the entry lists names its SHA-256 (the list reader drops files that do not,
// which must not turn an unsigned file into a silently missing one).
bool every_file_signed(const Json& manager) {
  const Json* files = util::json_member(manager, "files");
  if (files == nullptr) return true;
  if (files->is_array()) {
    return std::all_of(files->begin(), files->end(),
                       [](const Json& e) { return !util::json_str(e, "sha256").empty(); });
  }
  if (files->is_object()) {
    return std::all_of(files->begin(), files->end(), [](const Json& v) {
      return v.is_string() && !v.get_ref<const std::string&>().empty();
    });
  }
  return true;
}

// The work after the in-flight flag is held.
bool run_download(ManagerUpdateContext& ctx) {
  auto [store, cached] = ctx.progress().store_and_catalogue();

  std::optional<catalogue::Catalogue> catalogue = std::move(cached);
  if (auto fresh = catalogue::fetch_manifest(store, std::nullopt)) {
    catalogue = *fresh;
    ctx.with([&](UpdateRecord& r) { r.job.catalogue = *fresh; });
  }
  if (!catalogue) return false;
  const Json* manager_ptr = catalogue->member("manager");
  if (manager_ptr == nullptr || !manager_ptr->is_object()) return false;
  const Json manager = *manager_ptr;
  const Json* version_value = util::json_member(manager, "version");
  if (version_value == nullptr || !version_value->is_string()) return false;
  const std::string version = version_value->get<std::string>();
  if (!usable_version_text(version)) return false;
  if (!(util::parse_version(log::kManagerVersion) < util::parse_version(version))) return false;

  const std::string url = util::json_str(manager, "url");
  const std::string sha256 = util::json_str(manager, "sha256");
  std::vector<catalogue::DistFile> files;
  if (url.empty()) {
    if (auto listed = catalogue::dist_files(manager)) files = std::move(*listed);
  }
  // A program that is going to be started must be verified: no digest, no staging.
  const bool verifiable = url.empty() ? every_file_signed(manager) : !sha256.empty();
  if (!verifiable) {
    ctx.with([&](UpdateRecord& r) {
      r.status.version = version;
      r.status.progress.reset();
      r.status.ready = false;
      r.status.state = "failed";
      r.status.message = "下载失败: 更新包没有 sha256，不能校验";
    });
    return false;
  }

  fs::path stage = store.downloads_dir / fmt::format("manager_stage_{}", version);
  if (auto sibling = sibling_stage_dir(version)) {
    if (probe_dir_writable(sibling->parent_path())) stage = *sibling;
  }
  if (!make_stage(stage)) return false;

  ctx.with([&](UpdateRecord& r) {
    auto& st = r.status;
    st.progress.reset();
    st.version = version;
    st.state = "downloading";
    st.message.clear();
    st.running = true;
    st.ready = false;
  });

  const std::string label = fmt::format("管理器 {}", version);
  if (!url.empty()) {
    const auto size = size_of(manager);
    if (!size) {
      set_failed(ctx, fmt::format("下载失败: {}", size.error().full()));
      return false;
    }
    const fs::path package = store.downloads_dir / fmt::format("manager_{}.zip", version);
    for (const fs::path& p : {package, download::part_path_for(package)}) {
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(p, ec))) fs::remove(p, ec);
    }
    const auto sources = package_sources(ctx, manager);
    std::vector<std::string> bases = catalogue::mirror_bases(sources);
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    catalogue::note_url_hosts(sources);

    auto got = download::download_file(ctx.progress(), {.url = url,
                                                        .mirrors = bases,
                                                        .dest = package,
                                                        .sha256 = sha256,
                                                        .size = *size,
                                                        .label = label});
    if (!got) {
      set_failed(ctx, fmt::format("下载失败: {}", got.error().full()));
      return false;
    }
    std::error_code ec;
    fs::permissions(package, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    if (!install::extract_zip(package, stage)) {
      set_failed(ctx, "解压失败");
      return false;
    }
  } else {
    if (!install::download_file_set(stage, files, store, ctx.progress(), label, "", ctx.files())) {
      set_failed(ctx, "解包失败");
      return false;
    }
  }

  const auto exe = find_manager_exe(stage);
  const std::string missing = fmt::format("新管理器缺少主程序（{}）", kManagerProgramText);
  if (!exe) {
    set_failed(ctx, missing);
    return false;
  }
  // Packs made elsewhere carry no Unix modes.
  std::error_code ec;
  fs::permissions(stage / *exe,
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  auto digest = util::file_sha256_hex(stage / *exe);
  if (ec || !digest) {
    set_failed(ctx, missing);
    return false;
  }

  ctx.with([&](UpdateRecord& r) {
    r.plan = records::ManagerUpdatePlan{version, stage.string(), stage.string(), std::nullopt};
    r.exe_sha256 = *digest;
    r.status.state = "done";
    r.status.ready = true;
    r.status.progress = r.job.progress;
  });
  return true;
}

}  // namespace

std::optional<fs::path> sibling_stage_dir(std::string_view version) {
  auto dir = util::program_dir();
  if (!dir) return std::nullopt;
  const std::string name = util::path_file_name(*dir);
  const fs::path parent = util::path_parent(*dir);
  if (name.empty() || parent.empty()) return std::nullopt;
  return parent / fmt::format("{}_{}", name, version);
}

bool probe_dir_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  const fs::path probe = folder / fmt::format(".zyv_probe_{}", platform::process_id());
  return static_cast<bool>(platform::probe_new_file(probe, "1"));
}

std::optional<std::string> find_manager_exe(const fs::path& folder) {
  for (const char* name : {kManagerProgram, kOldManagerProgram}) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return std::string(name);
  }
  return std::nullopt;
}

bool manager_update_download(ManagerUpdateContext& ctx) {
  if (!claim(ctx)) return false;
  BusyRelease release{ctx};
  return run_download(ctx);
}

bool manager_update_download_claimed(ManagerUpdateContext& ctx) { return run_download(ctx); }

bool start_manager_update_download(ManagerUpdateContext ctx) {
  return start_manager_update_download(
      std::move(ctx), [](ManagerUpdateContext& c) { return manager_update_download_claimed(c); });
}

bool start_manager_update_download(ManagerUpdateContext ctx, DownloadBody body) {
  if (!claim(ctx)) return false;
  try {
    std::thread([ctx, body = std::move(body)]() mutable {
      BusyRelease release{ctx};
      try {
        if (body) body(ctx);
      } catch (...) {
        // A fault in the download must not end the process; the status says what it reached.
      }
      // Detached: the caller (a bridge or window call) answers at once; the thread holds the
      // context (and through it the caller's state) it reports into, and the in-flight flag
      // is its only owner.
    }).detach();
  } catch (const std::system_error&) {
    ctx.with([](UpdateRecord& r) { r.busy = false; });
    return false;
  }
  return true;
}

}  // namespace zyv::selfupdate
