/*
 * Keeps service records as JSON files in one folder and installs, queries, starts, stops and
 * supervises the programs they name. A record marked for systemd is handled through systemctl
 * where systemd runs the machine; otherwise start_service launches a supervisor process that runs
 * supervise. That process and the other calls meet only through files beside the record: .pid for
 * a ready service, .stop for a requested stop, .notify for the readiness socket and .log for
 * output. Without systemd, a service counts as running once it has sent READY=1 and its pid file
 * matches a live process.
 */
#include "zyv/platform/service_registry.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zyv/platform/env.h"
#include "zyv/platform/fd_io.h"
#include "zyv/platform/fs.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/process.h"
#include "zyv/platform/random.h"
#include "zyv/platform/system.h"
#include "zyv/platform/text.h"
#include "zyv/platform/unique_fd.h"

namespace zyv::platform::scm {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A service's environment does not depend on who started it.
constexpr const char* kServicePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string errno_text(int e) { return std::strerror(e); }

// The whole file; empty when it cannot be read (a file under /proc whose process ended too).
std::string read_all(const fs::path& p) { return read_whole_file(p).value_or(std::string()); }

// The name becomes a file name and part of a unit name, so slashes, spaces and a leading dot are
// refused. A leading '-' passes, which is why the systemctl calls put "--" before the unit.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
                     }) &&
         name[0] != '.';
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

std::optional<Account> lookup_user(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // A return of 0 with a null out means there is no such user. The passwd strings point into buf,
  // so they are copied into the Account before buf goes away.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || !out) {
    return std::nullopt;
  }
  return Account{out->pw_name, out->pw_uid, out->pw_gid, out->pw_dir ? out->pw_dir : "/"};
}

std::optional<Account> lookup_uid(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return Account{out->pw_name, out->pw_uid, out->pw_gid, out->pw_dir ? out->pw_dir : "/"};
}

// The record's sibling with another extension ("<stem>.pid", "<stem>.stop", ...).
fs::path sibling(const fs::path& record, std::string_view ext) {
  // Only the last extension is replaced, so "a.b.json" gives "a.b.pid". The extension is passed
  // with its dot.
  fs::path p = record;
  p.replace_extension(std::string(ext));
  return p;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. With
// the pid it names one process for good, where a pid alone can be reused.
std::optional<unsigned long long> start_time_of(pid_t pid) {
  std::string stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  // Field 2 is the program name in parentheses and may itself hold spaces or ')', so the fields
  // are counted from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string rest = stat.substr(close + 2);  // from field 3 on
  std::size_t pos = 0;
  // Nineteen steps, one past each of fields 3 to 21, leave pos on the first digit of field 22;
  // stoull stops at the space after it.
  for (int field = 3; field < 22; ++field) {
    pos = rest.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  try {
    return std::stoull(rest.substr(pos));
  } catch (...) {
    return std::nullopt;
  }
}

// Written through a fresh temporary name opened exclusively (a link planted at the name is
// refused, not followed) and renamed into place; the owner is set on the open file, never by
// path, so root writing into a service user's folder cannot be steered to another file.
Result<void> write_atomic(const fs::path& file, std::string_view bytes, unsigned mode,
                          std::optional<uid_t> owner = std::nullopt) {
  // The temporary file sits in the target's own folder, so the rename stays within one file
  // system.
  fs::path tmp = file;
  tmp += ".tmp-" + secure_random_hex(6);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail("无法创建文件 " + tmp.string(), {errno_text(errno)});
  auto drop = [&](const std::string& what, int e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(what + " " + file.string(), {errno_text(e)});
  };
  if (auto w = write_all_at(fd, bytes.data(), bytes.size(), 0); !w) {
    return drop("写入文件失败", w.error().value());
  }
  // The mode given to open is cut down by the umask; fchmod sets it exactly.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return drop("无法设置文件权限", errno);
  if (owner && ::geteuid() == 0 && ::fchown(fd.get(), *owner, static_cast<gid_t>(-1)) != 0) {
    return drop("设置文件所有者失败", errno);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return drop("写入文件失败", errno);
  // release hands the descriptor over so that it is closed once, here, where an error can still be
  // reported.
  if (::close(fd.release()) != 0) return drop("写入文件失败", errno);
  auto r = replace_file(tmp, file);
  if (!r) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return r;
}

std::string record_json(const ServiceRecord& r) {
  // The flag "systemd" is written only when true; parse_record leaves the field at its default
  // when the key is absent. Invalid UTF-8 is replaced in the output instead of throwing.
  nlohmann::json j = {
      {"name", r.name}, {"exe", r.exe}, {"args", r.args}, {"user", r.user}, {"restart", r.restart}};
  if (r.systemd) j["systemd"] = true;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Does not throw on malformed text. Only name and exe are required; other fields of a missing or
// wrong type keep their defaults, and array entries in args that are not strings are dropped.
std::optional<ServiceRecord> parse_record(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ServiceRecord r;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto name = str("name");
  auto exe = str("exe");
  if (!name || !exe) return std::nullopt;
  r.name = *name;
  r.exe = *exe;
  r.user = str("user").value_or("");
  r.restart = str("restart").value_or(std::string(kRestartNo));
  if (auto it = j.find("systemd"); it != j.end() && it->is_boolean()) r.systemd = it->get<bool>();
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) r.args.push_back(a.get<std::string>());
    }
  }
  return r;
}

// A start of 0 means the start time is not known; pid_is_service then cannot tell a reused pid by
// time and relies on the program alone.
struct PidRecord {
  pid_t pid = 0;
  unsigned long long start = 0;
};

std::optional<PidRecord> read_pid_file(const fs::path& file) {
  std::string text = read_all(file);
  long long pid = 0;
  unsigned long long start = 0;
  // One number is enough: "812 5000" gives both fields, "812" leaves start at 0. An empty or
  // missing file matches nothing and gives no record.
  if (std::sscanf(text.c_str(), "%lld %llu", &pid, &start) < 1 || pid <= 0) return std::nullopt;
  return PidRecord{static_cast<pid_t>(pid), start};
}

bool same_program(pid_t pid, const std::string& exe) {
  std::error_code ec;
  fs::path link = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return false;
  // The kernel's link holds a resolved path, so the recorded path is resolved too; otherwise a
  // program installed behind a symlink would not compare equal.
  fs::path want = fs::weakly_canonical(exe, ec);
  if (ec) want = exe;
  return link == want;
}

bool pid_is_service(const PidRecord& rec, const std::string& exe) {
  auto start = start_time_of(rec.pid);
  if (!start) return false;
  if (rec.start != 0 && *start != rec.start) return false;  // the pid was reused
  if (same_program(rec.pid, exe)) return true;
  // /proc/<pid>/exe of another user's process cannot be read without privileges; the start
  // time then still identifies the process the supervisor recorded.
  std::error_code ec;
  (void)fs::read_symlink(fs::path("/proc") / std::to_string(rec.pid) / "exe", ec);
  return ec == std::errc::permission_denied && rec.start != 0;
}

// The record belongs to the service's user so that its own tools can change it; it may
// therefore name only that user. A record someone else owns that names another account (say
// root) is refused, or editing it would run any program as anyone. The record is read from
// the file it was checked on, opened without following a link.
Result<ServiceRecord> load_checked_record(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging when the name turns out to be a FIFO; the regular-file
  // check that follows then refuses it.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail("读取服务登记失败 " + file.string(), {errno_text(errno)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail("读取服务登记失败 " + file.string(), {errno_text(errno)});
  if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    return fail("服务登记不是普通文件 " + file.string());
  }
  // Sized from fstat and filled in a loop, as a read may return less than asked. If the file
  // shrinks meanwhile, the text is cut to what was read.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = read_some(fd.get(), text.data() + got, text.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  text.resize(got);
  auto record = parse_record(text);
  if (!record) return fail("服务登记无法读取 " + file.string());
  auto account = lookup_user(record->user);
  if (!account) return fail("用户不存在: " + record->user);
  // A record owned by root may name any account. One owned by uid 1000 may name only the account
  // with uid 1000.
  if (st.st_uid != 0 && st.st_uid != account->uid) {
    return fail("服务登记的所有者不是服务用户 " + account->name + "，拒绝启动: " + file.string());
  }
  // Write permission for group or others would get round the owner rule above: mode 0644 passes,
  // 0664 does not.
  if ((st.st_mode & 0022) != 0) {
    return fail("服务登记可被其他用户修改，拒绝启动: " + file.string());
  }
  return *record;
}

void log_line(const std::string& text) {
  // The newline goes out in the same write as the text, so that lines from the supervisor and from
  // the service sharing the log are less likely to be mixed.
  std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// The unit that stands for a service on a machine run by systemd: its lower-case name.
std::string unit_of(const ServiceRecord& record) { return ascii_lower(record.name) + ".service"; }

// Both must hold: a record marked for systemd falls back to the supervisor on a machine where
// systemd does not run.
bool uses_systemd(const ServiceRecord& record) { return record.systemd && systemd_running(); }

// systemctl from the system's own folders (never a PATH someone else chose), its output.
Result<std::string> systemctl(std::vector<std::string> args) {
  auto program = find_program("systemctl", std::string(kServicePath));
  if (!program) return fail("找不到 systemctl");
  SpawnOptions so;
  so.program = program->string();
  so.args = std::move(args);
  so.stdout_spec = OutputSpec::capture();
  so.stderr_spec = OutputSpec::capture();
  so.capture_limit = 1u << 16;
  auto r = run(so, std::chrono::seconds(120));
  if (!r) return fail(r.error().context("systemctl 执行失败"));
  if (!r->status.success()) {
    std::string why = trim_unicode(r->err);
    if (why.empty()) why = fmt::format("退出代码 {}", r->status.code());
    return fail("systemctl " + so.args.front() + " 失败", {why});
  }
  return r->out;
}

ServiceStatus systemd_status(const ServiceRecord& record) {
  auto out =
      systemctl({"show", "--property=ActiveState", "--property=MainPID", "--", unit_of(record)});
  // A systemctl that fails or is not found looks the same to the caller as a service that is not
  // running.
  if (!out) return {};
  std::string state;
  long long pid = 0;
  std::size_t start = 0;
  while (start < out->size()) {
    auto nl = out->find('\n', start);
    if (nl == std::string::npos) nl = out->size();
    std::string_view line(out->data() + start, nl - start);
    // The output is one Key=value pair per line, in any order. "ActiveState=active" and
    // "MainPID=812" give the state "active" after 12 characters and pid 812 after 8.
    if (line.starts_with("ActiveState=")) state = trim_unicode(line.substr(12));
    if (line.starts_with("MainPID="))
      std::sscanf(std::string(line.substr(8)).c_str(), "%lld", &pid);
    start = nl + 1;
  }
  ServiceStatus st;
  // The pid is passed on only for a running unit; other states, such as "inactive" or "failed",
  // keep the default status.
  if (state == "active" || state == "reloading") {
    st.state = ServiceState::running;
    st.pid = static_cast<pid_t>(pid);
  } else if (state == "activating") {
    st.state = ServiceState::start_pending;
  } else if (state == "deactivating") {
    st.state = ServiceState::stop_pending;
  }
  return st;
}

}  // namespace

fs::path registry_dir() { return machine_dir() / "scm"; }

std::optional<fs::path> record_path(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  // Names match without regard to case, so "Web" finds web.json. The path comes back with the
  // spelling on disk, and the sibling files follow that spelling.
  std::string want = ascii_lower(name);
  std::error_code ec;
  // A missing folder sets ec and ends the loop at once, so it reads as a service that is not
  // installed.
  for (fs::directory_iterator it(registry_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    if (ascii_lower(p.stem().string()) == want) return p;
  }
  return std::nullopt;
}

std::optional<ServiceRecord> read_service(std::string_view name) {
  auto path = record_path(name);
  if (!path) return std::nullopt;
  // No check of owner or mode here, which is enough for showing a record. Code about to run the
  // program goes through load_checked_record.
  return parse_record(read_all(*path));
}

std::vector<ServiceRecord> list_services() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(registry_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // A directory is listed in no particular order; sorting makes the list, and the start order in
  // start_recorded_services, repeatable.
  std::sort(files.begin(), files.end());
  std::vector<ServiceRecord> out;
  for (const auto& f : files) {
    if (auto r = parse_record(read_all(f))) out.push_back(std::move(*r));
  }
  return out;
}

bool systemd_running() {
  struct stat st {};
  // systemd creates this directory when it runs as the init system, so merely having its tools
  // installed does not count. lstat does not accept a link in its place.
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

ServiceStatus query_service(const ServiceRecord& record) {
  if (uses_systemd(record)) return systemd_status(record);
  auto path = record_path(record.name);
  if (!path) return {};
  auto pid = read_pid_file(sibling(*path, ".pid"));
  // A pid file left behind by a crash does no harm: the process must still exist and match the
  // recorded start time and program.
  if (!pid || !pid_is_service(*pid, record.exe)) return {};
  return ServiceStatus{ServiceState::running, pid->pid};
}

ServiceStatus query_service(std::string_view name) {
  auto record = read_service(name);
  if (!record) return {};
  return query_service(*record);
}

std::string query_text(const ServiceRecord& record, const ServiceStatus& status) {
  const char* state = "STOPPED";
  switch (status.state) {
    case ServiceState::running:
      state = "RUNNING";
      break;
    case ServiceState::start_pending:
      state = "START_PENDING";
      break;
    case ServiceState::stop_pending:
      state = "STOP_PENDING";
      break;
    case ServiceState::stopped:
      break;
  }
  std::string out = fmt::format("SERVICE_NAME : {}\n", record.name);
  out += "TYPE : 10 WIN32_OWN_PROCESS\n";
  // The number printed is the enum's own value, so renumbering ServiceState changes this text.
  out += fmt::format("STATE : {} {}\n", static_cast<int>(status.state), state);
  out += fmt::format("PID : {}\n", status.pid);
  return out;
}

std::string config_text(const ServiceRecord& record) {
  std::string cmd = record.exe;
  // Arguments are joined by single spaces without quoting. The line is for display; an argument
  // that holds a space cannot be told apart from two.
  for (const auto& a : record.args) cmd += " " + a;
  std::string out = fmt::format("SERVICE_NAME : {}\n", record.name);
  out += "TYPE : 10 WIN32_OWN_PROCESS\n";
  out += "START_TYPE : 2 AUTO_START\n";
  out += fmt::format("BINARY_PATH_NAME : {}\n", cmd);
  out += fmt::format("SERVICE_START_NAME : {}\n", record.user);
  if (record.restart == kRestartOnFailure) out += "FAILURE_ACTIONS : restart\n";
  return out;
}

std::string invoking_user() {
  if (::geteuid() == 0) {
    // pkexec and sudo name the user who asked; the elevation alone does not make the service
    // a root service.
    if (auto uid = env_trimmed("PKEXEC_UID")) {
      try {
        if (auto a = lookup_uid(static_cast<uid_t>(std::stoul(*uid)))) return a->name;
      } catch (...) {
      }
    }
    if (auto user = env_trimmed("SUDO_USER")) {
      if (lookup_user(*user)) return *user;
    }
  }
  auto a = lookup_uid(::geteuid());
  return a ? a->name : std::string();
}

Result<void> create_service(ServiceRecord record) {
  // The checks, including that for an existing name in any letter case, come before the first
  // change on disk, so a refused request leaves nothing behind.
  if (!valid_name(record.name)) return fail("服务名无效: " + record.name);
  if (record.exe.empty() || record.exe[0] != '/')
    return fail("程序路径必须是绝对路径: " + record.exe);
  if (record.restart != kRestartOnFailure && record.restart != kRestartNo) {
    return fail("重启策略无效: " + record.restart);
  }
  if (record.user.empty()) record.user = invoking_user();
  auto account = lookup_user(record.user);
  if (!account) return fail("用户不存在: " + record.user);
  if (record_path(record.name)) return fail("服务已存在: " + record.name);
  std::error_code ec;
  const fs::path dir = registry_dir();
  const bool made = fs::create_directories(dir, ec);
  if (ec) return fail("创建服务登记目录失败 " + dir.string(), {ec.message()});
  // Only the call that creates the folder sets its owner; an existing folder keeps the one it has.
  // start_service later requires that a service not run by root has its user as the folder's
  // owner.
  if (made) {
    // The supervisor runs as the service's user and keeps its pid file there.
    ::chmod(dir.c_str(), 0755);
    if (::geteuid() == 0) (void)!::lchown(dir.c_str(), account->uid, account->gid);
  }
  // The file is given to the service's account, which is one of the two owners load_checked_record
  // accepts.
  return write_atomic(registry_dir() / (record.name + ".json"), record_json(record), 0644,
                      account->uid);
}

Result<void> delete_service(std::string_view name) {
  auto path = record_path(name);
  if (!path) return fail(fmt::format("服务未安装: {}", name));
  if (query_service(name).state == ServiceState::running) {
    return fail(fmt::format("服务正在运行: {}", name));
  }
  // A record that cannot be parsed skips this step and can still be deleted below.
  if (auto record = parse_record(read_all(*path)); record && uses_systemd(*record)) {
    // The unit goes with the record, so nothing starts the service at the next boot.
    if (auto r = systemctl({"disable", "--now", "--", unit_of(*record)}); !r)
      return std::unexpected(r.error());
    const fs::path unit = fs::path("/etc/systemd/system") / unit_of(*record);
    std::error_code ec;
    // Removing the unit file takes root, and systemd forgets the unit only after the reload.
    if (::geteuid() == 0 && fs::remove(unit, ec)) (void)systemctl({"daemon-reload"});
  }
  std::error_code ec;
  // The helper files go first and their errors are ignored; the record goes last, so after a
  // failed attempt the service is still listed and can be deleted again. The .log file is kept.
  for (const char* ext : {".pid", ".stop", ".notify"}) fs::remove(sibling(*path, ext), ec);
  if (!fs::remove(*path, ec) || ec)
    return fail("删除服务登记失败 " + path->string(), {ec.message()});
  return {};
}

Result<void> set_restart_policy(std::string_view name, std::string_view policy) {
  if (policy != kRestartOnFailure && policy != kRestartNo) {
    return fail(fmt::format("重启策略无效: {}", policy));
  }
  auto path = record_path(name);
  if (!path) return fail(fmt::format("服务未安装: {}", name));
  auto record = parse_record(read_all(*path));
  if (!record) return fail("服务登记无法读取 " + path->string());
  // The record is parsed and written anew, so keys that parse_record does not know are lost. A
  // running supervisor reads the file again when the service exits, so the new policy applies
  // without a restart.
  record->restart = std::string(policy);
  auto account = lookup_user(record->user);
  // The rename puts a new file in place of the old one, so the owner has to be set again; written
  // by root without it, the record would no longer belong to the service's user.
  return write_atomic(*path, record_json(*record), 0644,
                      account ? std::optional<uid_t>(account->uid) : std::nullopt);
}

Result<void> start_service(std::string_view name, const StartOptions& options) {
  auto path = record_path(name);
  if (!path) return fail(fmt::format("服务未安装: {}", name));
  auto record = load_checked_record(*path);
  if (!record) return std::unexpected(record.error());
  if (query_service(*record).state == ServiceState::running) {
    return fail(fmt::format("服务已在运行: {}", record->name));
  }
  if (uses_systemd(*record)) {
    if (auto r = systemctl({"start", "--", unit_of(*record)}); !r) {
      return fail(fmt::format("服务启动失败: {}", record->name), {r.error().full()});
    }
    return {};
  }
  auto account = lookup_user(record->user);
  if (!account) return fail("用户不存在: " + record->user);
  // The supervisor runs as the service's user and writes beside the record: a folder that
  // user cannot write would leave the service without its pid file.
  if (account->uid != 0) {
    // lstat, not stat, so a folder replaced by a link is refused even if its target has the right
    // owner.
    struct stat dir {};
    if (::lstat(path->parent_path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
        dir.st_uid != account->uid) {
      return fail(fmt::format("服务启动失败: {}", record->name),
                  {fmt::format("服务登记目录 {} 不属于服务用户 {}，请重新安装服务",
                               path->parent_path().string(), account->name)});
    }
  }
  fs::path supervisor = options.supervisor;
  if (supervisor.empty()) {
    // A zyvsc beside the running program wins over one on the search path, which keeps the two
    // from the same installation.
    if (auto dir = exe_dir(); dir && fs::exists(*dir / "zyvsc")) {
      supervisor = *dir / "zyvsc";
    } else if (auto found = find_program("zyvsc")) {
      supervisor = *found;
    } else {
      return fail("找不到服务监管程序 zyvsc");
    }
  }
  std::error_code ec;
  // A leftover stop marker would make the supervisor take the first failure for a requested stop
  // and not restart. Both files must go before the spawn, as the new supervisor writes its own pid
  // file.
  fs::remove(sibling(*path, ".stop"), ec);
  fs::remove(sibling(*path, ".pid"), ec);
  fs::path log = sibling(*path, ".log");
  // Remembers where the log ends now, so that a failure is explained only by lines from this
  // attempt: with 500 bytes before and 620 after, just the last 120 are looked at.
  auto log_size = fs::file_size(log, ec);
  if (ec) log_size = 0;

  // Root hands the supervisor to the service's user before it touches anything of theirs:
  // nothing of a user's service runs or writes as root.
  SpawnOptions so;
  so.program = supervisor.string();
  if (::geteuid() != account->uid) {
    // Same command form that supervise uses for the service: run-as, user, program, then the
    // program's arguments.
    so.args = {"run-as", account->name, supervisor.string(), "supervise", record->name};
  } else {
    so.args = {"supervise", record->name};
  }
  // The supervisor opens its own log; what it says before that comes here.
  so.stdout_spec = OutputSpec::null_device();
  so.stderr_spec = OutputSpec::capture();
  so.capture_limit = 1u << 16;
  // In a session of its own, the supervisor is not hit by signals meant for the caller's terminal.
  so.new_session = true;
  so.cwd = fs::path("/");
  auto child = spawn(so);
  if (!child) return fail(child.error().context("启动服务监管程序失败"));

  auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  for (;;) {
    // Turns true once the supervisor has written the pid file, which it does on READY=1. A service
    // that starts but does not report ready therefore runs into the timeout.
    if (query_service(*record).state == ServiceState::running) {
      child->detach();
      return {};
    }
    // Serves both as the pause between two checks and as the test for an early exit of the
    // supervisor.
    if (auto st = child->wait(20ms)) {
      std::string text = read_all(log);
      std::string tail = text.size() > log_size ? text.substr(log_size) : std::string();
      // An empty log means the supervisor failed before opening it, so its captured stderr is
      // used. Of either text only the last line is reported, and the exit code if there is none.
      if (tail.empty()) tail = child->take_stderr();
      while (!tail.empty() && tail.back() == '\n') tail.pop_back();
      auto nl = tail.rfind('\n');
      if (nl != std::string::npos) tail = tail.substr(nl + 1);
      return fail(fmt::format("服务启动失败: {}", record->name),
                  {tail.empty() ? fmt::format("监管程序退出，代码 {}", st->code()) : tail});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->terminate();
      child->wait(5s);
      return fail(fmt::format("服务启动失败: {}", record->name), {"等待就绪通知超时"});
    }
  }
}

std::vector<BootResult> start_recorded_services(const StartOptions& options) {
  std::vector<BootResult> out;
  const bool root = ::geteuid() == 0;
  auto me = lookup_uid(::geteuid());
  for (const auto& record : list_services()) {
    // systemd brings its own units back; a user's start-up brings back only that user's.
    if (uses_systemd(record)) continue;
    // The comparison is by account name, as recorded. If the current uid has no account, a caller
    // who is not root starts nothing.
    if (!root && (!me || record.user != me->name)) continue;
    BootResult r{record.name, {}};
    // A service already running is listed with an untouched result. One that fails to start keeps
    // its error in the list and does not hold up the next.
    if (query_service(record).state != ServiceState::running) {
      r.result = start_service(record.name, options);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> stop_service(std::string_view name, const StopOptions& options) {
  auto path = record_path(name);
  if (!path) return fail(fmt::format("服务未安装: {}", name));
  auto record = parse_record(read_all(*path));
  if (!record) return fail("服务登记无法读取 " + path->string());
  auto status = query_service(*record);
  if (status.state != ServiceState::running)
    return fail(fmt::format("服务未运行: {}", record->name));
  if (uses_systemd(*record)) {
    if (auto r = systemctl({"stop", "--", unit_of(*record)}); !r) {
      return fail(fmt::format("服务未能停止: {}", record->name), {r.error().full()});
    }
    return {};
  }
  // The supervisor reads the marker when the service ends: a requested stop, no restart.
  if (auto r = write_atomic(sibling(*path, ".stop"), "stop\n", 0644); !r) return r;
  auto start = start_time_of(status.pid);
  // Compares the start time as well as the pid. If pid 812 started at tick 5000 and now shows
  // 9000, the service is gone and the pid is someone else's, so the waits end and no SIGKILL is
  // sent.
  auto same = [&] {
    auto now = start_time_of(status.pid);
    return now && now == start;
  };
  // The signal goes to the service, not to its supervisor, which then sees the exit and cleans up.
  // ESRCH means the service ended by itself in the meantime, which is what was wanted.
  if (::kill(status.pid, SIGTERM) != 0 && errno != ESRCH) {
    return fail("发送停止信号失败", {errno_text(errno)});
  }
  auto deadline = std::chrono::steady_clock::now() + options.kill_after;
  while (same() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (same()) {
    ::kill(-status.pid, SIGKILL);  // the service leads its own process group
    ::kill(status.pid, SIGKILL);
    auto hard = std::chrono::steady_clock::now() + 5s;
    while (same() && std::chrono::steady_clock::now() < hard) std::this_thread::sleep_for(20ms);
  }
  if (same()) return fail(fmt::format("服务未能停止: {}", record->name));
  // The supervisor removes the pid file once it has reaped the service.
  auto gone = std::chrono::steady_clock::now() + 2s;
  // Waiting here keeps a quick restart from clashing with the old supervisor, whose late clean-up
  // could remove the new run's pid file. After two seconds the file is removed anyway.
  while (fs::exists(sibling(*path, ".pid")) && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(20ms);
  }
  std::error_code ec;
  fs::remove(sibling(*path, ".pid"), ec);
  return {};
}

// Replaces the current process, so it returns only on failure and always with an Error. The pid
// stays the same across the switch.
Error exec_as_user(const std::string& user, const std::string& program,
                   const std::vector<std::string>& args) {
  auto account = lookup_user(user);
  if (!account) return Error("用户不存在: " + user);
  if (::getuid() != account->uid || ::geteuid() != account->uid) {
    // Groups first, then gid, then uid: once the uid is given up, the process may no longer change
    // its groups and would keep those of root.
    if (::initgroups(account->name.c_str(), account->gid) != 0) {
      return Error("设置附加组失败", {errno_text(errno)});
    }
    if (::setgid(account->gid) != 0) return Error("切换用户组失败", {errno_text(errno)});
    if (::setuid(account->uid) != 0) return Error("切换用户失败", {errno_text(errno)});
    // Tries to become root again; for an ordinary account this has to fail, which shows that the
    // saved uid was dropped too.
    if (::setuid(0) == 0 && account->uid != 0) return Error("切换用户失败", {"仍可取回 root 权限"});
  }
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  // execv wants writable, null-terminated pointers. They point into prog and copy, which must stay
  // alive and unchanged until the call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  return Error("启动程序失败 " + program, {errno_text(errno)});
}

// Runs one service until it ends for good. Returns 0 after a requested stop, a clean exit or a
// failure the policy does not restart, and 1 when the supervisor cannot go on or has used up its
// restarts.
int supervise(std::string_view name, const SuperviseOptions& options) {
  auto path = record_path(name);
  if (!path) {
    log_line(fmt::format("zyvsc supervise: 服务未安装: {}", name));
    return 1;
  }
  if (::geteuid() == 0) {
    // Started as root for a user's service: become that user before anything is written.
    auto record = load_checked_record(*path);
    if (!record) {
      log_line("zyvsc supervise: " + record.error().full());
      return 1;
    }
    if (auto account = lookup_user(record->user); account && account->uid != 0) {
      auto self = current_exe_path();
      if (!self) {
        log_line("zyvsc supervise: 无法确定自身路径");
        return 1;
      }
      // On success the same command starts over as the service's user and skips this block; the
      // lines after it are reached only if the switch failed.
      Error e = exec_as_user(account->name, *self, {"supervise", std::string(name)});
      log_line("zyvsc supervise: " + e.full());
      return 1;
    }
  }
  fs::path pid_file = sibling(*path, ".pid");
  fs::path stop_file = sibling(*path, ".stop");
  fs::path notify_path = sibling(*path, ".notify");
  // Its own log, opened as the user it runs as and never through a link; the service's
  // output goes there too.
  {
    // The copies made by dup2 do not carry O_CLOEXEC, so the service inherits them as stdout and
    // stderr, while the original descriptor closes with this block.
    UniqueFd log(::open(sibling(*path, ".log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (log.get() < 0) {
      log_line("zyvsc supervise: 无法打开日志 " + sibling(*path, ".log").string() + ": " +
               errno_text(errno));
      return 1;
    }
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
  }

  sigset_t set;
  ::sigemptyset(&set);
  // Blocked so that they wait in the signalfd for the loop below instead of ending the supervisor
  // and leaving the service without one.
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));

  // Times of recent restarts, oldest first; kept across rounds to limit how often a failing
  // service is brought back.
  std::deque<std::chrono::steady_clock::time_point> restarts;
  for (;;) {
    // Read and checked again in each round, so a record changed since the last start is used for
    // the next one, under the same owner rules.
    auto record = load_checked_record(*path);
    if (!record) {
      log_line("zyvsc supervise: " + record.error().full());
      return 1;
    }
    auto account = lookup_user(record->user);
    if (!account) {
      log_line("zyvsc supervise: 用户不存在: " + record->user);
      return 1;
    }

    // The notify socket: a file in the registry folder that only the service's user may
    // write to; datagrams count only when the kernel vouches they come from the service.
    std::error_code ec;
    // A socket file left by an earlier run would make bind fail with the address in use.
    fs::remove(notify_path, ec);
    UniqueFd nfd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& np = notify_path.native();
    if (nfd.get() < 0 || np.size() >= sizeof addr.sun_path) {
      log_line("zyvsc supervise: 无法创建通知套接字 " + np);
      return 1;
    }
    std::memcpy(addr.sun_path, np.data(), np.size());
    // Set before bind, so that no datagram can arrive without the sender's credentials attached.
    int one = 1;
    ::setsockopt(nfd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    if (::bind(nfd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      log_line("zyvsc supervise: 无法绑定通知套接字 " + np + ": " + errno_text(errno));
      return 1;
    }
    ::chmod(notify_path.c_str(), 0600);
    if (::geteuid() == 0) (void)!::chown(notify_path.c_str(), account->uid, account->gid);

    SpawnOptions so;
    // With run-as, the child has to become the service by exec and not by fork: the sender check,
    // the pid file and the signals all go by the child's pid.
    bool switch_user = ::geteuid() != account->uid;
    if (switch_user) {
      auto self = current_exe_path();
      if (!self) {
        log_line("zyvsc supervise: 无法确定自身路径");
        return 1;
      }
      so.program = *self;
      so.args = {"run-as", record->user, record->exe};
      so.args.insert(so.args.end(), record->args.begin(), record->args.end());
    } else {
      so.program = record->exe;
      so.args = record->args;
    }
    // NOTIFY_SOCKET tells the service where to report, and either of the first two variables makes
    // started_by_service_manager true. The id is new for each start.
    so.env_set = {{"NOTIFY_SOCKET", np},   {"INVOCATION_ID", secure_random_hex(16)},
                  {"PATH", kServicePath},  {"HOME", account->home},
                  {"USER", account->name}, {"LOGNAME", account->name}};
    so.stdout_spec = OutputSpec::inherit();
    so.stderr_spec = OutputSpec::inherit();
    // Makes the service leader of its own process group, which stop_service relies on when it
    // kills the negative pid.
    so.new_session = true;
    so.cwd = fs::path("/");
    auto child = spawn(so);
    if (!child) {
      log_line("zyvsc supervise: 启动服务失败: " + child.error().full());
      return 1;
    }
    log_line(fmt::format("zyvsc supervise: {} 已启动 pid={}", record->name, child->pid()));

    bool stopping = false;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    std::optional<ExitStatus> status;
    while (!status) {
      // The child's exit does not wake poll, so the 100 ms limit bounds how late try_wait and the
      // kill deadline are looked at.
      pollfd fds[2] = {{nfd.get(), POLLIN, 0}, {sfd.get(), POLLIN, 0}};
      ::poll(fds, 2, 100);
      if (fds[0].revents & POLLIN) {
        char buf[4096];
        // Takes every datagram already queued; the read that finds none returns an error and ends
        // the loop.
        for (;;) {
          iovec iov{buf, sizeof buf - 1};
          alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(ucred))];
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = ctrl;
          msg.msg_controllen = sizeof ctrl;
          ssize_t n = ::recvmsg(nfd.get(), &msg, MSG_DONTWAIT);
          if (n < 0) break;
          pid_t sender = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
              ucred cred{};
              std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
              sender = cred.pid;
            }
          }
          // Messages from other processes, helpers started by the service included, are ignored.
          // Without credentials sender stays 0, which matches no child.
          if (sender != child->pid()) continue;
          std::string text(buf, static_cast<std::size_t>(n));
          // The added newline ties the match to the start of a line: "MAINPID=7\nREADY=1" matches,
          // "NOTREADY=1" does not.
          if (("\n" + text).find("\nREADY=1") != std::string::npos) {
            auto start = start_time_of(child->pid());
            // This write is what makes the service running for query_service and ends the wait in
            // start_service. If it fails, the service keeps going and only the log tells.
            auto r = write_atomic(pid_file, fmt::format("{} {}\n", child->pid(), start.value_or(0)),
                                  0644);
            if (!r) log_line("zyvsc supervise: 写 pid 文件失败: " + r.error().full());
            log_line(fmt::format("zyvsc supervise: {} 就绪", record->name));
          }
          if (("\n" + text).find("\nSTOPPING=1") != std::string::npos) {
            log_line(fmt::format("zyvsc supervise: {} 正在停止", record->name));
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(sfd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        // The supervisor itself is told to stop: the service goes with it, no restart.
        stopping = true;
        // The service is asked to end first and gets ten seconds; the loop goes on meanwhile, so
        // its last messages are still read.
        child->terminate();
        kill_at = std::chrono::steady_clock::now() + 10s;
      }
      if (kill_at && std::chrono::steady_clock::now() >= *kill_at) {
        child->kill();
        // Cleared so that the kill is sent once and not on each further pass while the exit is
        // awaited.
        kill_at.reset();
      }
      status = child->try_wait();
    }
    // stop_service waits for this removal, so it comes as soon as the service has been reaped.
    fs::remove(pid_file, ec);
    fs::remove(notify_path, ec);
    log_line(fmt::format("zyvsc supervise: {} 已退出，代码 {}", record->name, status->code()));
    // The marker left by stop_service is used up here, so it cannot affect a later run.
    if (fs::exists(stop_file, ec)) {
      fs::remove(stop_file, ec);
      stopping = true;
    }
    if (stopping || status->success()) return 0;
    // Read afresh, as set_restart_policy may have changed the policy while the service ran. A
    // record that is gone or cannot be parsed means no restart.
    auto fresh = parse_record(read_all(*path));
    if (!fresh || fresh->restart != kRestartOnFailure) return 0;
    auto now = std::chrono::steady_clock::now();
    // A sliding window. With 60 s and 3 restarts allowed, and restarts at 0, 10 and 20 s, a
    // failure at 30 s gives up; one at 65 s drops the entry at 0, counts two and restarts.
    while (!restarts.empty() && now - restarts.front() > options.restart_window) {
      restarts.pop_front();
    }
    if (static_cast<int>(restarts.size()) >= options.max_restarts) {
      log_line(fmt::format("zyvsc supervise: {} 重启次数过多，放弃", record->name));
      return 1;
    }
    restarts.push_back(now);
    // A stop signal that arrives during this pause stays queued in the signalfd and is acted on
    // after the next start.
    std::this_thread::sleep_for(options.restart_delay);
    log_line(fmt::format("zyvsc supervise: 重启 {}", record->name));
  }
}

}  // namespace zyv::platform::scm
