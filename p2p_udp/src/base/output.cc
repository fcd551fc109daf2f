#include "base/output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "zyv/platform/fd_io.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

namespace {

// The process's standard output is one stream: one lock for every writer.
std::mutex& out_lock() {
  static std::mutex m;
  return m;
}

// Straight to the descriptor, so nothing sits in a stdio buffer. A closed pipe or a full disk
// loses the line; the verb goes on.
void write_all(int fd, std::string_view data) {
  (void)platform::write_all(fd, data.data(), data.size());
}

void write_line(int fd, std::string_view line) {
  std::string buf = platform::escape_controls(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> g(out_lock());
  // Anything a library left in stdio's buffers goes first, so the order on the terminal holds.
  std::fflush(fd == 1 ? stdout : stderr);
  write_all(fd, buf);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

constexpr std::string_view kUsage =
    "用法:\n"
    "  zyv-varo hash   <目录>\n"
    "  zyv-varo seed   <目录> [--name N] [--port 49000] [--tracker http://IP:18082]\n"
    "  zyv-varo fetch  <目录> --id <ID> [--tracker http://IP:18082] [--peer 1.2.3.4:49000 "
    "--fp <证书指纹>]\n"
    "  zyv-varo nat    [--bind 本机IP]                                        # "
    "只报本出口的 NAT 能力，JSON\n"
    "  zyv-varo selftest [--echo 1.2.3.4:49010 --echo-fp <HEX> --echo-id <ID>]   # 退出码 3 = "
    "门禁不通过\n";

}  // namespace

void log_line(std::string_view line) { write_line(1, line); }

void log_err_line(std::string_view line) { write_line(2, line); }

void write_stderr(std::string_view text) {
  std::lock_guard<std::mutex> g(out_lock());
  std::fflush(stdout);
  write_all(2, text);
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

void usage_exit() {
  {
    std::lock_guard<std::mutex> g(out_lock());
    std::fflush(stdout);
    write_all(2, kUsage);
  }
  std::_Exit(2);
}

std::string format_error_report(const Error& e) {
  // Messages carry texts of trackers and peers: escaped, so that none can add a line of its
  // own. A cause keeps its line breaks as indented continuation lines, which cannot pass for
  // the start of a report.
  std::string out = "Error: " + platform::escape_controls(e.message);
  if (!e.causes.empty()) {
    out += "\n\nCaused by:";
    const bool indexed = e.causes.size() > 1;
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      const std::string prefix = indexed ? fmt::format("{:>5}: ", i) : std::string(4, ' ');
      const std::string cont(prefix.size(), ' ');
      out += "\n";
      out += prefix;
      const std::string& c = e.causes[i];
      std::size_t start = 0;
      while (true) {
        std::size_t nl = c.find('\n', start);
        out += platform::escape_controls(std::string_view(c).substr(
            start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        out += "\n";
        out += cont;
        start = nl + 1;
      }
    }
  }
  out += "\n";
  return out;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = code_points(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  std::size_t n = code_points(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(s);
  return out;
}

}  // namespace zyv::varo
