#include "service_control/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/service_files.h"
#include "service_protocol/service_json.h"
#include "service_protocol/socket.h"
#include "util/files.h"
#include "util/json_io.h"
#include "zyv/platform/file_append.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/local_socket.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/process.h"
#include "zyv/platform/service_registry.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"

namespace zyv::service {
namespace fs = std::filesystem;
namespace scm = platform::scm;

namespace {

std::string trim(std::string_view s) { return platform::trim_unicode(s); }

}  // namespace

fs::path deployed_service_dir() { return platform::machine_dir() / "service"; }
fs::path deployed_service_program() { return deployed_service_dir() / app::kServiceProgram; }
fs::path deployed_install_script() { return deployed_service_dir() / app::kServiceInstallScript; }
fs::path install_log_path() { return platform::machine_dir() / "install.log"; }

fs::path script_dir() {
  fs::path logs = platform::machine_dir() / "logs";
  // Root installing for the user behind sudo or pkexec: logs/ becomes that user's during the
  // step, so the step's own files stay out of it.
  const std::string for_user = scm::invoking_user();
  const bool for_self = !platform::is_elevated() || for_user.empty() || for_user == "root";
  if (for_self && platform::is_elevated()) {
    std::error_code ec;
    fs::create_directories(logs, ec);
  }
  // Only a folder this process owns and nobody else may write: a wrapper it hands to root
  // must be the one it wrote.
  if (for_self && platform::dir_private_to_owner(logs)) return logs;
  // Else a private folder of this user: beside the user's own data, else in the temporary
  // folder, where a name someone else took is refused.
  for (const fs::path& own :
       {platform::local_app_data_dir() / "ZYV" / "elevated",
        platform::temp_dir() / fmt::format("zyv-service-{}", platform::process_uid())}) {
    if (platform::prepare_private_dir(own, 0700)) return own;
  }
  return logs;
}
fs::path wrapper_script_path() { return script_dir() / "swap_step.sh"; }
fs::path result_file_path() { return script_dir() / "swap_result.txt"; }
fs::path transcript_path() { return script_dir() / "service_swap.log"; }

ServiceQuery scm_query_service() {
  auto record = scm::read_service(kServiceName);
  if (!record) return {};
  return {true, scm::query_service(*record).state == scm::ServiceState::running};
}

Result<std::string> service_pipe_tick(const ControlContext& ctx) {
  return service_pipe_request(ctx, kTickRequest);
}

Result<std::string> service_pipe_request(const ControlContext& ctx, std::string_view request) {
  const ServiceWaits& waits = ctx.waits;
  const fs::path path = pipe_path();
  // One limit for connecting and the reply together: a service that takes the connection but
  // never answers does not hold the caller for longer.
  const auto deadline = std::chrono::steady_clock::now() + waits.pipe_request_limit;
  auto cannot = [&](std::string_view why) {
    return fail(fmt::format("连不上服务管道 {}（{}）", path.string(), why));
  };
  auto too_late = [&] {
    return cannot(fmt::format(
        "等回复超过 {} 秒",
        std::chrono::duration_cast<std::chrono::seconds>(waits.pipe_request_limit).count()));
  };
  auto pause = [&] {
    const auto left = deadline - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        waits.pipe_retry, std::max(left, std::chrono::steady_clock::duration::zero())));
  };
  constexpr std::string_view kAllBusy = "所有管道实例都在使用中";
  std::string last_error;
  for (int attempt = 0; attempt < waits.pipe_attempts; ++attempt) {
    if (std::chrono::steady_clock::now() >= deadline) return too_late();
    auto c = platform::connect_local_socket(path);
    if (!c) {
      // A full queue of connections is the socket's form of "no free instance".
      last_error = c.error() == EAGAIN ? std::string(kAllBusy) : platform::os_error_text(c.error());
      pause();
      continue;
    }
    // A service that closes at once, before or after reading, answers nothing: "".
    if (auto w = platform::send_all(c->get(), std::string(request) + "\n", deadline);
        !w && w.error() != EPIPE && w.error() != ECONNRESET) {
      if (w.error() == ETIMEDOUT) return too_late();
      return fail(platform::os_error_text(w.error()));
    }
    auto line = platform::read_line(c->get(), deadline, 8192);
    if (!line) {
      if (line.error() == ETIMEDOUT) return too_late();
      return fail(platform::os_error_text(line.error()));
    }
    if (!platform::is_valid_utf8(*line)) return fail("stream did not contain valid UTF-8");
    std::string reply = trim(*line);
    if (reply == kPipeBusyReply) {
      last_error = std::string(kAllBusy);
      pause();
      continue;
    }
    return reply;
  }
  return cannot(last_error);
}

Result<std::optional<std::string>> service_pipe_runtime(const ControlContext& ctx) {
  auto line = service_pipe_request(ctx, kStatusRequest);
  if (!line) return std::unexpected(line.error());
  return status_reply_runtime(*line);
}

Elevator decide_elevator(bool is_root, bool has_display,
                         const std::optional<std::string>& path_var) {
  if (is_root) return {Elevator::Kind::direct, "/bin/sh"};
  if (has_display) {
    if (auto p = platform::find_program("pkexec", path_var)) {
      return {Elevator::Kind::pkexec, p->string()};
    }
  }
  return {Elevator::Kind::sudo, "sudo"};
}

std::vector<std::string> elevated_command(const Elevator& e, const fs::path& script) {
  switch (e.kind) {
    case Elevator::Kind::direct:
      return {e.program, script.string()};
    case Elevator::Kind::pkexec:
      return {e.program, "/bin/sh", script.string()};
    case Elevator::Kind::sudo:
      return {e.program, "-n", "/bin/sh", script.string()};
  }
  return {};
}

Result<std::string> sh_quote(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("文本里有 NUL 字符，不能写进脚本");
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> sh_quoted(std::string_view text) {
  auto q = sh_quote(text);
  if (!q) return q;
  return "'" + *q + "'";
}

std::string install_log_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = floor<seconds>(when);
  auto nanos = duration_cast<nanoseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

void append_install_log(std::string_view message) {
  std::error_code ec;
  fs::create_directories(platform::machine_dir(), ec);
  std::string line =
      fmt::format("[{}] {}\n", install_log_stamp(std::chrono::system_clock::now()), message);
  (void)platform::append_to_file(install_log_path(), line);
}

namespace {

// The wrapper around a body: the same slots as the product's elevated step (a fixed PATH in
// front, the transcript in $out, the result file in $res), "OK" or "FAIL: <last error line>"
// in the result file. The body runs in a subshell under `set -e`, so its first failing
// command ends it.
Result<std::string> wrapper_text(std::string_view body, const fs::path& transcript,
                                 const fs::path& result) {
  auto out = sh_quoted(transcript.string());
  auto res = sh_quoted(result.string());
  auto machine = sh_quoted(platform::machine_dir().string());
  if (!out) return out;
  if (!res) return res;
  if (!machine) return machine;
  std::string s;
  s += "#!/bin/sh\n";
  s += "PATH=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin${PATH:+:$PATH}\"\n";
  s += "export PATH\n";
  s += "ZYV_MACHINE_DIR=" + *machine + "\n";
  s += "export ZYV_MACHINE_DIR\n";
  s += "out=" + *out + "\n";
  s += "res=" + *res + "\n";
  s += "err=\"$res.err\"\n";
  // The runner removed the files of earlier runs: these are created anew, never through a
  // link someone left at their names.
  s += "set -C\n";
  // What the body writes to descriptor 3 is its report, kept after "OK"; its standard output
  // stays the launcher's.
  s += "exec 4>&1\n";
  s += "note=$( (\n";
  s += "set +C -e\n";
  s += body;
  if (!body.ends_with('\n')) s += "\n";
  s += ") 3>&1 1>&4 4>&- 2>\"$err\" )\n";
  s += "code=$?\n";
  s += "exec 4>&-\n";
  s += "if [ \"$code\" -eq 0 ]; then\n";
  s += "  { printf 'OK\\n'; [ -z \"$note\" ] || printf '%s\\n' \"$note\"; } > \"$res\"\n";
  s += "  rm -f \"$err\"\n";
  s += "  exit 0\n";
  s += "fi\n";
  s += "msg=$(grep -v '^[[:space:]]*$' \"$err\" | tail -n 1)\n";
  s += "[ -n \"$msg\" ] || msg=\"exit code $code\"\n";
  s += "cat \"$err\" >> \"$out\" 2>/dev/null\n";
  s += "rm -f \"$err\"\n";
  s += "printf 'FAIL: %s\\n' \"$msg\" > \"$res\"\n";
  s += "exit 1\n";
  return s;
}

}  // namespace

Result<std::string> run_elevated_script(ControlContext& ctx, std::string_view body,
                                        std::string* failure) {
  const ServiceWaits& waits = ctx.waits;
  const fs::path dir = script_dir();
  const fs::path wrapper = dir / "swap_step.sh";
  const fs::path result = dir / "swap_result.txt";
  const fs::path transcript = dir / "service_swap.log";
  // Nothing of an earlier run is run or read: its wrapper, result and error capture go first,
  // and a run whose old files stay there does not start.
  for (const fs::path& old : {wrapper, result, fs::path(result.string() + ".err")}) {
    std::error_code ec;
    fs::remove(old, ec);
    if (ec) {
      append_install_log(
          fmt::format("提权脚本的旧文件删不掉：{}（{}）", old.string(), ec.message()));
      return fail(fmt::format("提权脚本的旧文件删不掉：{}（{}）", old.string(), ec.message()));
    }
  }

  auto text = wrapper_text(body, transcript, result);
  if (!text) return fail(text.error());
  // 0700: the script is only ever read by the shell this process starts.
  (void)util::write_file_atomic(wrapper, *text, 0700);

  const Elevator elevator = ctx.elevator();
  append_install_log(fmt::format("提权安装开始（{}）：{}", elevator.program, transcript.string()));

  auto cmd = elevated_command(elevator, wrapper);
  platform::SpawnOptions opts;
  opts.program = cmd.front();
  opts.args.assign(cmd.begin() + 1, cmd.end());
  opts.stdout_spec = platform::OutputSpec::capture();
  opts.stderr_spec = platform::OutputSpec::capture();
  opts.capture_limit = waits.elevated_output_limit;
  opts.new_session = true;  // a kill reaches the whole script, not only its shell
  auto child = platform::spawn(opts);
  if (!child) return fail("拉起提权进程失败");

  const auto deadline = std::chrono::steady_clock::now() + waits.elevated_limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill();
      (void)child->wait(std::chrono::milliseconds(2000));
      append_install_log("提权安装超时，已终止（服务状态未确认）");
      return fail(
          fmt::format("换服务超过 {} 秒没有结果，已终止。可能是授权框被关掉或脚本卡住，日志 {}",
                      waits.elevated_limit.count() / 1000, transcript.string()));
    }
    // wait() drains the output pipes while it waits, so a chatty script never blocks.
    if (child->wait(std::min(left, waits.elevated_poll))) break;
  }

  std::string out = child->take_stdout();
  if (!platform::is_valid_utf8(out)) out.clear();
  out = trim(out);
  std::string res;
  if (auto bytes = util::read_file(result)) res = *bytes;
  // A byte-order mark some editors put in front counts as white space here.
  if (res.starts_with("\xEF\xBB\xBF")) res.erase(0, 3);
  res = trim(res);

  if (res.starts_with("OK")) {
    append_install_log("提权安装进程已结束（是否真的装上，以 SCM 状态为准）");
    return trim(std::string_view(res).substr(2));
  }
  if (res.starts_with("FAIL:")) {
    std::string m = trim(std::string_view(res).substr(5));
    append_install_log(fmt::format("提权脚本报错：{}", m));
    if (failure) *failure = m;
    return fail(fmt::format("换服务失败：{}", m));
  }
  append_install_log(fmt::format("提权没有结果文件（输出：{}），按失败处理", out));
  return fail(fmt::format("提权没有执行（多半是点了「否」）。日志 {}", transcript.string()));
}

Result<void> restart_service_own_rights() {
  fs::path zyvsc = deployed_service_dir() / "zyvsc";
  if (!platform::is_executable_file(zyvsc)) {
    auto dir = platform::exe_dir();
    zyvsc = dir && platform::is_executable_file(*dir / "zyvsc") ? *dir / "zyvsc" : "zyvsc";
  }
  for (const char* verb : {"stop", "start"}) {
    platform::SpawnOptions opts;
    opts.program = zyvsc.string();
    opts.args = {verb, std::string(kServiceName)};
    opts.stdout_spec = platform::OutputSpec::null_device();
    opts.stderr_spec = platform::OutputSpec::capture();
    opts.capture_limit = 1u << 16;
    auto r = platform::run(opts, std::chrono::seconds(60));
    if (!r) return fail(r.error());
    if (!r->status.success()) {
      std::string why = trim(util::utf8_lossy(r->err));
      return fail(fmt::format("zyvsc {} {} 失败", verb, kServiceName), {why});
    }
  }
  return {};
}

std::string read_service_runtime_dir() {
  return read_service_json_member(service_json_path(), "runtime_dir");
}

bool deployed_service_exe() {
  const std::string exe = read_service_json_member(service_json_path(), "exe");
  if (exe.empty()) return false;
  return same_service_path(exe, deployed_service_program().string());
}

bool same_service_path(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t = trim(s);
    while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t;
  };
  return norm(a) == norm(b);
}

bool service_needs_upgrade() {
  return service_needs_upgrade(scm_query_service().installed, app::read_shipped_service_version(),
                               read_deployed_service_version());
}

bool service_needs_upgrade(bool installed, std::string_view shipped, std::string_view deployed) {
  const std::string want = trim(shipped);
  return installed && !want.empty() && trim(deployed) != want;
}

}  // namespace zyv::service
