/*
 * Installs, replaces and removes the background service, either in this process's own rights or
 * through one generated sh script run by run_elevated_script. Install, replacement and removal
 * share the pattern of building a shell command from quoted words, running it under the context's
 * operation_mutex, then polling, because a finished script does not prove the result. Install and
 * replacement compare the version shipped with the manager against the one recorded for the
 * deployed service, while removal watches the registry. The start-up replacement instead hands the
 * work to a detached script and falls back to a plain install when that script cannot be started.
 */
#include "service_control/deploy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/service_files.h"
#include "service_control/control.h"
#include "service_protocol/service_json.h"
#include "service_protocol/socket.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_io.h"
#include "zyv/platform/file_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/process.h"
#include "zyv/platform/service_registry.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

namespace zyv::service {
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The registry's command line travels with the service: the installed script finds it beside
// itself, never through a search path.
constexpr const char* kServiceRegistryProgram = "zyvsc";
// The service looks for the peer transfer program beside itself, so it travels with the
// service files (optional: a build without it deploys the rest).
constexpr const char* kServiceFiles[] = {app::kServiceProgram, app::kServiceInstallScript,
                                         "version.txt", kServiceRegistryProgram, "zyv-varo"};

std::string trim(std::string_view s) { return platform::trim_unicode(s); }

// The error_code overload makes a missing or unreadable path count as "not a regular file" instead
// of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The registry's command line: with the carried service files, else beside this program,
// else on PATH.
std::string zyvsc_program() {
  // The carried copy wins, so the program that stops or deletes the service comes from the same
  // set of files as the one being installed.
  if (fs::path carried = app::service_home() / kServiceRegistryProgram; regular_file(carried)) {
    return carried.string();
  }
  if (auto dir = platform::exe_dir(); dir && regular_file(*dir / "zyvsc")) {
    return (*dir / "zyvsc").string();
  }
  if (auto found = platform::find_program("zyvsc")) return found->string();
  // Nothing was found here, but the bare name can still resolve later: the generated scripts put
  // the system sbin and bin folders in front of PATH before they use it.
  return "zyvsc";
}

// Lengths are compared first, so files of different size are never hashed. A missing or unreadable
// file on either side gives false, which makes service_install try the copy instead of skipping
// it.
bool same_file_content(const fs::path& a, const fs::path& b) {
  auto la = platform::file_length(a);
  auto lb = platform::file_length(b);
  if (!la || !lb || *la != *lb) return false;
  auto ha = util::file_sha256_hex(a);
  auto hb = util::file_sha256_hex(b);
  return ha && hb && *ha == *hb;
}

// Compares spelling only, without looking at the disk: "/a/b/../c" equals "/a/c", but a path
// through a symbolic link does not equal its target. In that case the content comparison after it
// still finds the files equal and skips the copy.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Copies through a temporary name and renames it over the target, so a running program is
// never written into and a reader never sees half a file.
Result<void> copy_file_into_place(const fs::path& source, const fs::path& target) {
  auto bytes = util::read_file(source);
  if (!bytes) return fail(bytes.error());
  std::string name = target.filename().string();
  // version.txt is only data; the other names in kServiceFiles are programs or scripts and need
  // the execute bit.
  unsigned mode = name == "version.txt" ? 0644 : 0755;
  auto w = util::write_file_atomic(target, *bytes, mode);
  if (!w) return w;
  std::error_code ec;
  // The result in `ec` is not looked at: once the content is in place, a failed mode change does
  // not turn the copy into a failure.
  fs::permissions(target, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
  return {};
}

// The install script's arguments, each as a quoted sh word.
// The install script's options: the program, the runtime folder, the version and, when the
// install was asked for through sudo or pkexec, the user the service runs as.
std::vector<std::string> install_options(const fs::path& runtime_dir, std::string_view version,
                                         const fs::path& from = {}) {
  std::vector<std::string> words = {"-Action",
                                    "install",
                                    "-Exe",
                                    deployed_service_program().string(),
                                    "-RuntimeDir",
                                    runtime_dir.string(),
                                    "-ServiceVersion",
                                    std::string(version)};
  // Empty means nobody stands behind sudo or pkexec; the option is then left out altogether, not
  // passed with an empty value.
  std::string user = platform::scm::invoking_user();
  if (!user.empty()) {
    words.push_back("-User");
    words.push_back(user);
  }
  // `from` is set only when the script must also copy the files. Without it the script is told to
  // register what is already in the deployed folder.
  if (!from.empty()) {
    words.push_back("-From");
    words.push_back(from.string());
  }
  return words;
}

// Joins the options for use in a shell line. Every word brings its own leading space, so the
// result is appended straight after the quoted script path, as in "/bin/sh '<script>' '-Action'
// 'install' …". A word with a NUL character makes the whole call fail, since sh_quoted refuses it.
Result<std::string> install_words(const fs::path& runtime_dir, std::string_view version,
                                  const fs::path& from = {}) {
  std::string out;
  for (const auto& w : install_options(runtime_dir, version, from)) {
    auto q = sh_quoted(w);
    if (!q) return fail(q.error());
    out += " " + *q;
  }
  return out;
}

// The same options for a direct start of /bin/sh. No shell parses these as a command line, so they
// stay unquoted; quoting them would make the quotes part of the values. The script path comes
// first, as sh expects.
std::vector<std::string> install_args(const fs::path& runtime_dir, std::string_view version) {
  std::vector<std::string> args = {deployed_install_script().string()};
  for (auto& w : install_options(runtime_dir, version)) args.push_back(std::move(w));
  return args;
}

// The argument for `sleep`: 2000 ms becomes "2.000" and 800 ms "0.800". The padding to three
// digits matters, because 2050 ms without it would read "2.50" and sleep 450 ms too long.
std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{}.{:03}", ms.count() / 1000, ms.count() % 1000);
}

// The carried install script run with -From: it copies the service files from `home` into
// the deployed folder as the service's user (laying that folder out first when it has full
// rights) and then registers the service. One command for a first install, a replacement and
// the start-up replacement.
Result<std::string> copy_and_install_command(const fs::path& home, const fs::path& runtime_dir,
                                             std::string_view version) {
  // The script is taken from `home`, not from the deployed folder, so this also works before
  // anything has been deployed, and a replacement runs the new script.
  auto script = sh_quoted((home / app::kServiceInstallScript).string());
  auto words = install_words(runtime_dir, version, home);
  if (!script) return script;
  if (!words) return words;
  return "/bin/sh " + *script + *words;
}

// The replacement's install: the carried script copies and registers; without one the
// deployed script registers what is there.
Result<std::string> swap_install_command(const fs::path& home, const fs::path& runtime_dir,
                                         std::string_view version) {
  if (regular_file(home / app::kServiceInstallScript)) {
    return copy_and_install_command(home, runtime_dir, version);
  }
  auto script = sh_quoted(deployed_install_script().string());
  auto words = install_words(runtime_dir, version);
  if (!script) return script;
  if (!words) return words;
  return "/bin/sh " + *script + *words;
}

// What the copy inside the elevated step reported: "copied=N" and one "fail=…" per file.
struct CopyTally {
  int copied = 0;
  std::vector<std::string> failures;
};
// Reads the note line by line and ignores lines with neither prefix. For
// "copied=2\nfail=version.txt: denied" it gives copied 2 and the single failure "version.txt:
// denied". A last line without a line feed is read too, because the end of the note then serves as
// its end.
CopyTally read_copy_tally(std::string_view note) {
  CopyTally t;
  std::size_t start = 0;
  while (start < note.size()) {
    auto nl = note.find('\n', start);
    if (nl == std::string_view::npos) nl = note.size();
    std::string line = trim(note.substr(start, nl - start));
    if (line.starts_with("copied=")) {
      try {
        t.copied = std::stoi(line.substr(7));
      } catch (...) {
      }
    } else if (line.starts_with("fail=")) {
      t.failures.push_back(line.substr(5));
    }
    start = nl + 1;
  }
  return t;
}

// Whether this process itself may put the service files in place: a folder it owns and can
// write, and not as root for another account (root never writes into a user's folder).
bool copies_itself(const fs::path& deployed, bool elevate) {
  // Without elevation there is no other step that could copy, so this process has to try, whatever
  // the state of the folder.
  if (!elevate) return true;
  if (platform::is_elevated()) return false;
  std::error_code ec;
  // Creates a missing folder as this user, so a first install can qualify without full rights if
  // the parent folder allows it. A failure needs no handling here: the checks below then find no
  // folder that fits and the elevated step takes over.
  fs::create_directories(deployed, ec);
  auto st = platform::link_status(deployed);
  return st && st->dir && st->uid == platform::process_uid() && platform::may_write(deployed);
}

}  // namespace

fs::path startup_swap_script_path() { return platform::machine_dir() / "swap.sh"; }

// Writes one step to both records: the event log, when the context has one, and install.log in
// either case. A name ending in "_fail" is recorded as an error, so the suffix is part of the
// contract for new event names. Bytes that are not valid UTF-8, possible in paths and script
// output, are replaced while dumping, because the default handler would throw.
void service_install_event(const ControlContext& ctx, std::string_view name, const OJson& fields) {
  std::string text = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto log = ctx.event_log()) {
    if (name.ends_with("_fail")) {
      log->error(name, text);
    } else {
      // The text is parsed again because the log takes the other JSON type, not the ordered one
      // used to keep the fields in their written order.
      log->event("service", name, util::parse_json_strict(text).value_or(Json()));
    }
  }
  append_install_log(fmt::format("{} {}", name, text));
}

// Checks the carried files, brings them into the deployed folder (here or inside the elevated
// step), registers the service and then polls until it runs with the carried version. The
// operation mutex is held through the polling as well, so another install, replacement or removal
// waits for the whole run. The mutex is not recursive: a caller must not already hold it.
Result<std::string> service_install(ControlContext& ctx, const fs::path& runtime_dir,
                                    bool elevate) {
  std::lock_guard op(ctx.operation_mutex);
  const ServiceWaits& waits = ctx.waits;
  const fs::path home = app::service_home();
  // In the begin event `deploy_dir` is the source folder and `deployed_version` the version about
  // to go in; what is there beforehand is `installed_version`.
  const std::string carried = app::read_shipped_service_version();
  service_install_event(ctx, "service_install_begin",
                        OJson{{"runtime", runtime_dir.string()},
                              {"deploy_dir", home.string()},
                              {"elevate", elevate},
                              {"deployed_version", carried},
                              {"installed_version", read_deployed_service_version()}});

  const fs::path src_exe = home / app::kServiceProgram;
  if (!regular_file(src_exe)) {
    std::string m = fmt::format("分发包里没有 zyvnet.exe（{}）。这是打包缺口，不是用户的问题",
                                src_exe.string());
    service_install_event(ctx, "service_install_fail", OJson{{"step", "check_exe"}, {"err", m}});
    return fail(m);
  }
  const fs::path src_script = home / app::kServiceInstallScript;
  if (!regular_file(src_script)) {
    std::string m = fmt::format("找不到安装脚本 {}", src_script.string());
    service_install_event(ctx, "service_install_fail", OJson{{"step", "check_script"}, {"err", m}});
    return fail(m);
  }

  const fs::path deployed = deployed_service_dir();
  std::vector<std::string> failures;
  int copied = 0;
  auto copy_failed = [&](const std::string& m) {
    service_install_event(ctx, "service_install_fail", OJson{{"step", "copy_files"}, {"err", m}});
    return fail(m);
  };
  // A file that could not be replaced does not stop the install as long as a service program is in
  // place; the failure is written down and registration goes on with the file that is there.
  auto note_partial = [&] {
    if (!failures.empty()) {
      append_install_log(
          fmt::format("服务件有一份没换成功（{}），先用现有那份注册；停服后由升级脚本补上",
                      fmt::join(failures, "；")));
    }
  };
  auto note_registering = [&] {
    append_install_log(fmt::format("注册服务：exe={} 数据根={} 版本={} 本次换了 {} 个文件",
                                   deployed_service_program().string(), runtime_dir.string(),
                                   carried, copied));
  };

  if (copies_itself(deployed, elevate)) {
    std::error_code ec;
    fs::create_directories(deployed, ec);
    if (ec) {
      failures.push_back(fmt::format("建目录失败 {}", deployed.string()));
    } else {
      for (const char* name : kServiceFiles) {
        fs::path source = home / name;
        if (!regular_file(source)) continue;
        fs::path target = deployed / name;
        // When the manager's service files already live in the deployed folder, source and target
        // are one file and there is nothing to copy.
        if (same_path(source, target)) continue;
        // Unchanged files are left alone, so `copied` counts real replacements: it is 0 when the
        // same version is installed again.
        if (same_file_content(source, target)) continue;
        if (auto r = copy_file_into_place(source, target); r) {
          ++copied;
        } else {
          failures.push_back(fmt::format("{}: {}", name, r.error().full()));
        }
      }
    }
    // The test is whether any service program is in place, not whether this copy worked. An older
    // program left there is enough to go on, and the version check at the end then tells the two
    // apart.
    if (!regular_file(deployed_service_program())) {
      return copy_failed(fmt::format("服务件搬不到 {}（{}）。这一步需要管理员权限",
                                     deployed.string(), fmt::join(failures, "；")));
    }
    note_partial();
    note_registering();

    auto words = install_words(runtime_dir, carried);
    if (!words) return fail(words.error());
    auto script = sh_quoted(deployed_install_script().string());
    if (!script) return fail(script.error());
    const std::string command = "/bin/sh " + *script + *words;

    // The command string is run only in the elevated branch. In the other one it serves the log,
    // and the script is started from the argument list.
    if (elevate) {
      if (auto r = run_elevated_script(ctx, command + "\n"); !r) return fail(r.error());
    } else {
      append_install_log(fmt::format("服务自装开始（{}）：{}", "/bin/sh", command));
      platform::SpawnOptions opts;
      opts.program = "/bin/sh";
      opts.args = install_args(runtime_dir, carried);
      opts.stdout_spec = platform::OutputSpec::capture();
      opts.stderr_spec = platform::OutputSpec::capture();
      auto run = platform::run(opts);
      if (!run) return fail("执行安装脚本失败");
      if (!run->status.success()) {
        std::string t = trim(util::utf8_lossy(run->err));
        append_install_log(fmt::format("服务自装失败：{}", t));
        return fail(fmt::format("安装脚本失败：{}", t));
      }
    }
  } else {
    // The folder is not this user's to write (a first install makes it): the copy is part
    // of the elevated step, which reports what it copied.
    auto command = copy_and_install_command(home, runtime_dir, carried);
    if (!command) return fail(command.error());
    std::string script_failure;
    // Descriptor 3 is the wrapper's report channel: what the script prints there comes back as the
    // value of run_elevated_script, ready for read_copy_tally. Without the redirection the copy
    // counts would end up in the launcher's output and be lost to this function.
    auto r = run_elevated_script(ctx, *command + " >&3\n", &script_failure);
    if (!r) {
      // This text is matched against the install script's own error line, so the two must keep the
      // same wording. A match is also recorded as a failed copy_files step; other errors are
      // passed on as they are.
      if (script_failure.starts_with("服务件搬不到")) return copy_failed(script_failure);
      return fail(r.error());
    }
    CopyTally tally = read_copy_tally(*r);
    copied = tally.copied;
    failures = std::move(tally.failures);
    note_partial();
    note_registering();
  }

  service_install_event(ctx, "service_install_registered",
                        OJson{{"copied", copied},
                              {"fail", failures},
                              {"home", deployed.string()},
                              {"version", carried}});

  bool stale_emitted = false;
  // With the default waits this is 30 checks with 700 ms after each, about 21 s. Both conditions
  // are needed: an old service process may still be running, and a matching version alone does not
  // show that the service came up.
  for (int i = 0; i < waits.install_checks; ++i) {
    bool running = scm_query_service().running;
    std::string d = read_deployed_service_version();
    if (running && trim(d) == trim(carried)) {
      service_install_event(ctx, "service_install_ok",
                            OJson{{"version", d}, {"home", deployed.string()}});
      return std::string("系统服务 ZyvNet 已安装并运行");
    }
    // Running with another version can be a passing state while the service restarts, so it is
    // reported once and the polling continues.
    if (running && !stale_emitted) {
      stale_emitted = true;
      service_install_event(
          ctx, "service_version_stale",
          OJson{{"deployed", carried}, {"installed", d}, {"json_exe", deployed_service_exe()}});
    }
    std::this_thread::sleep_for(waits.install_check_gap);
  }

  // Asks again after the last pause, so that the failure is described by the present state. The
  // answers go from the most basic cause to the least: not registered, registered but not running,
  // running with another version.
  const ServiceQuery q = scm_query_service();
  std::string result_text;
  if (auto bytes = util::read_file(result_file_path())) result_text = trim(*bytes);
  service_install_event(ctx, "service_install_fail",
                        OJson{{"step", "poll_scm"},
                              {"installed", q.installed},
                              {"running", q.running},
                              {"deployed", carried},
                              {"installed_version", read_deployed_service_version()},
                              {"result_file", result_text}});
  if (!q.installed) {
    return fail(
        fmt::format("安装脚本结束了，但 SCM 里没有 {}（多半是安装脚本报错）", kServiceName));
  }
  if (!q.running) {
    return fail("服务已注册但没起来（检查 zyvnet.exe 路径与权限），请到「日志」看 install 日志");
  }
  std::string d = read_deployed_service_version();
  // Needed when no check in the loop saw the service running, for example because it came up only
  // during the last pause.
  if (!stale_emitted) {
    service_install_event(
        ctx, "service_version_stale",
        OJson{{"deployed", carried}, {"installed", d}, {"json_exe", deployed_service_exe()}});
  }
  std::string dt = trim(d);
  std::string vt = trim(carried);
  return fail(
      fmt::format("后台服务还在跑旧版（服务 {}，本版 {}）：旧服务占着 exe，换不过去。到「日志」看 "
                  "service_swap.log",
                  dt.empty() ? "未知版本" : dt, vt.empty() ? "未知" : vt));
}

// Replaces the files of an existing service in a single elevated run, so rights are asked for
// once. Success is judged by what service files record afterwards: the wanted version, and an
// "exe" that names the deployed program. Whether the service is running is not checked here.
Result<std::string> service_swap_files(ControlContext& ctx, const fs::path& runtime_dir) {
  std::lock_guard op(ctx.operation_mutex);
  const ServiceWaits& waits = ctx.waits;
  const std::string want = app::read_shipped_service_version();
  const std::string before = read_deployed_service_version();
  const fs::path home = app::service_home();
  if (!regular_file(home / app::kServiceProgram)) {
    return fail(fmt::format("分发目录里没有 zyvnet.exe（{}）", home.string()));
  }

  // All quoting is done before anything runs, so a path that cannot be quoted ends the call while
  // the service is still untouched.
  auto zyvsc = sh_quoted(zyvsc_program());
  auto install = swap_install_command(home, runtime_dir, want);
  if (!zyvsc) return fail(zyvsc.error());
  if (!install) return fail(install.error());
  std::string body;
  // The body runs under `set -e`, so without "|| true" a failed stop, such as for a service that
  // is already down, would end it before the install.
  body += *zyvsc + " stop ZyvNet >/dev/null 2>&1 || true\n";
  body += "sleep " + seconds_text(waits.swap_stop_pause) + "\n";
  // `$out` is the transcript path set by the wrapper around this body. Since error output goes
  // there too, the wrapper finds none of its own when the install fails and reports "exit code N";
  // the details are in the transcript.
  body += *install + " >> \"$out\" 2>&1\n";
  if (auto r = run_elevated_script(ctx, body); !r) return fail(r.error());

  std::string now;
  // 43 checks with 700 ms after each come to 30.1 s, which is where the 30 seconds in the message
  // below come from. The message is fixed text and does not follow changed waits.
  for (int i = 0; i < waits.swap_checks; ++i) {
    now = read_deployed_service_version();
    if (trim(now) == trim(want) && deployed_service_exe()) {
      return fmt::format("后台服务已从 {} 换成 {}", before, want);
    }
    std::this_thread::sleep_for(waits.swap_check_gap);
  }
  std::string nt = trim(now);
  std::string bt = trim(before);
  return fail(fmt::format(
      "提权执行完了，但 30 秒内没等到服务变成 {}（现在 {}，之前 {}），去 {} 看一眼", want,
      nt.empty() ? "没装上" : nt, bt.empty() ? "未知" : bt, deployed_service_dir().string()));
}

// Returns nothing when no upgrade is due, and otherwise a sentence for display, also when the
// replacement failed. It must not hold operation_mutex around the fallback, because
// service_install locks that same mutex.
std::optional<std::string> service_swap_at_start(ControlContext& ctx, const fs::path& runtime_dir) {
  if (!service_needs_upgrade()) return std::nullopt;
  const std::string want = app::read_shipped_service_version();
  const std::string have = read_deployed_service_version();
  const fs::path home = app::service_home();

  auto started = [&]() -> bool {
    // Every false from this lambda, here and below, leads to the fallback, so all the preparation
    // that can fail comes before the script is spawned.
    if (!regular_file(home / app::kServiceProgram) ||
        !regular_file(home / app::kServiceInstallScript)) {
      return false;
    }
    auto zyvsc = sh_quoted(zyvsc_program());
    auto install = copy_and_install_command(home, runtime_dir, want);
    auto self = sh_quoted(startup_swap_script_path().string());
    if (!zyvsc || !install || !self) return false;
    std::string s;
    s += "#!/bin/sh\n";
    s += "PATH=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}\"\n";
    s += "export PATH\n";
    // This script has no `set -e`, so a failed stop does not keep the install from running and no
    // "|| true" is needed.
    s += *zyvsc + " stop ZyvNet >/dev/null 2>&1\n";
    s += "sleep " + seconds_text(ctx.waits.swap_stop_pause) + "\n";
    s += *install + " >/dev/null\n";
    // The script removes itself as its last step, whatever the install returned. The "--" keeps a
    // path from being taken for an option.
    s += "rm -f -- " + *self + "\n";
    std::error_code ec;
    fs::create_directories(platform::machine_dir(), ec);
    if (ec) return false;
    if (!util::write_file_atomic(startup_swap_script_path(), s, 0700)) return false;
    platform::SpawnOptions opts;
    opts.program = "/bin/sh";
    opts.args = {startup_swap_script_path().string()};
    opts.new_session = true;
    auto child = platform::spawn(opts);
    if (!child) return false;
    // The script stops the service, replaces it and starts it again while this window goes on
    // (or ends): it must outlive this process, in a session of its own, and nobody waits for it.
    child->detach();
    return true;
  };
  // This only says that the script was launched; its outcome is not known here.
  if (started()) return fmt::format("后台服务正在从 {} 换到 {}（会短暂停一下）", have, want);

  // The fallback blocks until the install has been checked, and runs without elevation, so no
  // rights are asked for at start-up.
  auto r = service_install(ctx, runtime_dir, false);
  if (r) return fmt::format("后台服务已从 {} 更新到 {}", have, want);
  return fmt::format("后台服务没换成功（{} → {}）：{}", have, want, r.error().full());
}

Result<std::string> service_uninstall(ControlContext& ctx) {
  std::lock_guard op(ctx.operation_mutex);
  const ServiceWaits& waits = ctx.waits;
  auto zyvsc = sh_quoted(zyvsc_program());
  if (!zyvsc) return fail(zyvsc.error());
  std::string body;
  body += *zyvsc + " stop ZyvNet >/dev/null 2>&1 || true\n";
  body += "sleep " + seconds_text(std::chrono::milliseconds(800)) + "\n";
  // With "|| true" on both commands the wrapper reports "OK" even when the delete failed, so only
  // the registry polling below decides whether the removal worked. This body stops the service and
  // deletes its registration; it has no command that removes the deployed files.
  body += *zyvsc + " delete ZyvNet >/dev/null 2>&1 || true\n";
  if (auto r = run_elevated_script(ctx, body); !r) return fail(r.error());
  // The first check comes without a pause; with the default waits the loop gives up after 20
  // checks, about 10 s.
  for (int i = 0; i < waits.uninstall_checks; ++i) {
    if (!scm_query_service().installed) {
      return std::string("系统服务 ZyvNet 已卸载（管理器将按门禁禁止使用）");
    }
    std::this_thread::sleep_for(waits.uninstall_check_gap);
  }
  return fail("卸载命令已执行但服务仍在（可能被其他进程占用），请重试");
}

}  // namespace zyv::service
