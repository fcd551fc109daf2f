// The self-test run of zyv-varo and its verdict.
#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "store/store.h"
#include "udp_share/udp_share.h"
#include "util/files.h"
#include "util/program_dir.h"
#include "varo/varo.h"
#include "zyv/platform/paths.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

namespace zyv::varo {

namespace fs = std::filesystem;

namespace {

// Lines end at a line feed, a carriage return before it is dropped; a last line without a
// line feed counts when it is not empty.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. "a\r\nb" gives "a" and "b"; "a\n"
  // gives only "a"; an empty line in the middle is kept as an empty piece.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// One code point at `i` (advanced past it); an invalid byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length: 0xE3 >> 4 is 14, so 3 bytes. A stray
  // continuation byte matches no case and gets 0.
  std::size_t len = b0 < 0x80         ? 1
                    : (b0 >> 5) == 6  ? 2
                    : (b0 >> 4) == 14 ? 3
                    : (b0 >> 3) == 30 ? 4
                                      : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // The mask keeps the lead byte's payload bits, 0x0F for length 3. E3 80 80 starts as 3, then two
  // shifts by 6 make it 0x3000, the ideographic space.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is read afresh by
    // the next call.
    if ((b >> 6) != 2) {
      ++i;
      return b0;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  i += len;
  return cp;
}

VaroResult failed(std::string detail) {
  VaroResult r;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

std::optional<fs::path> locate_varo_exe(const store::Store& store) {
  return locate_varo_exe(store, util::program_dir());
}

std::optional<fs::path> locate_varo_exe(const store::Store& store,
                                        const std::optional<fs::path>& program_dir) {
  return udp_share::varo_program_in({store.root / "tools", store.root}, program_dir);
}

std::string config_text(const store::Store& store, std::string_view key, std::string_view def) {
  return platform::trim_unicode(store.config_str(key, def));
}

std::string parse_selftest_field(std::string_view line, std::string_view key) {
  std::size_t i = 0;
  while (i < line.size()) {
    // A run of white space, then the piece up to the next one.
    while (i < line.size()) {
      // Decoding moves `i` past the character, so its start is remembered and restored when the
      // character belongs to the next run.
      const std::size_t at = i;
      if (!platform::is_unicode_space(next_code_point(line, i))) {
        i = at;
        break;
      }
    }
    const std::size_t start = i;
    while (i < line.size()) {
      const std::size_t at = i;
      if (platform::is_unicode_space(next_code_point(line, i))) {
        i = at;
        break;
      }
    }
    const std::string_view piece = line.substr(start, i - start);
    // The "=" must follow the key directly: for key "nat", "nat=CONE" gives "CONE" while "nat2=x"
    // is passed over. "nat=" returns an empty text, the same as a missing field.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      return std::string(piece.substr(key.size() + 1));
    }
  }
  return {};
}

Json varo_result_json(const VaroResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["local"] = r.local;
  j["nat"] = r.nat;
  j["relay"] = r.relay;
  j["detail"] = r.detail;
  j["ms"] = r.ms;
  return j;
}

VaroResult varo_echo_selftest(const store::Store& store, const SelftestTimings& timings) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();

  auto exe = locate_varo_exe(store);
  if (!exe) return failed("缺少 zyv-varo.exe（分发包不完整）");

  const std::string fp = config_text(store, "p2p.echo_fp", kEchoFpDefault);
  const std::string id = config_text(store, "p2p.echo_id", kEchoIdDefault);
  std::string echo = config_text(store, "p2p.echo", kEchoPeerDefault);
  // A setting of nothing but white space can be trimmed to nothing, so the built-in peer is put
  // back.
  if (echo.empty()) echo = std::string(kEchoPeerDefault);

  platform::SpawnOptions o;
  o.program = exe->string();
  o.args = {"selftest", "--echo", echo, "--echo-fp", fp, "--echo-id", id};
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  auto child = platform::spawn(o);
  if (!child) return failed(fmt::format("启动自检失败：{}", child.error().full()));

  // Each look waits up to one poll interval while reading both pipes, so the child never
  // blocks on a full pipe however much it writes.
  const auto deadline = clock::now() + timings.limit;
  // Stays false when the child is killed at the limit, which keeps a timeout apart from an exit
  // whatever status the kill leaves.
  bool ended = false;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    status = child->wait(timings.poll);
    if (status) {
      ended = true;
      break;
    }
    // Checked after the wait, so a child that ends during the last look still counts as ended; the
    // limit can be overrun by about one poll interval.
    if (clock::now() >= deadline) {
      (void)child->kill();
      // Collects the killed child before its output is read below.
      status = child->wait();
      break;
    }
  }
  const int exit_code = status ? status->code() : -1;
  const std::string out = util::utf8_lossy(child->stdout_text());
  const std::string err = util::utf8_lossy(child->stderr_text());

  VaroResult r;
  r.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count());
  // A view into `out`. Without a "SELFTEST " line it stays empty, so all three fields are empty
  // too and the verdict falls to the local UDP case.
  std::string_view line;
  for (auto l : text_lines(out)) {
    if (l.starts_with("SELFTEST ")) {
      line = l;
      break;
    }
  }
  r.local = parse_selftest_field(line, "local");
  r.nat = parse_selftest_field(line, "nat");
  r.relay = parse_selftest_field(line, "relay");

  // The first matching case wins, so the order matters: a timeout outranks whatever was printed
  // before the kill, and local UDP is judged before NAT and relay. Only "FAIL" counts against the
  // relay; any other value, even none, leaves the verdict to the exit code.
  if (!ended) {
    r.detail = "自检超时（网络或安全软件拦截）";
  } else if (r.local != "PASS") {
    r.detail = "本机 UDP 传输不可用（安全软件/端口占用）";
  } else if (r.nat != "CONE") {
    r.detail = fmt::format("NAT 类型不适合直连：{}（对称 NAT 无法打洞）", r.nat);
  } else if (r.relay == "FAIL") {
    r.detail = "公网回连失败（路由器/安全组拦 UDP 入站）";
  } else if (exit_code == 0) {
    r.ok = true;
    r.detail = "UDP 直传可用";
  } else {
    // The first two lines of standard error stand in for a reason: "a", "b", "c" become "a | b".
    // With nothing printed and exit code 3, the detail names exit=3 instead.
    std::string summary;
    auto lines = text_lines(err);
    for (std::size_t i = 0; i < lines.size() && i < 2; ++i) {
      if (i) summary += " | ";
      summary += lines[i];
    }
    r.detail = summary.empty() ? fmt::format("自检未通过（exit={}）", exit_code) : summary;
  }
  return r;
}

}  // namespace zyv::varo
