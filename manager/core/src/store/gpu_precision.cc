/*
 * Asks nvidia-smi about the graphics card, remembers the answer for the process and turns it, with
 * the configured mode, into the half-precision advice. query_gpu_facts runs the tool and hands its
 * output to parse_gpu_facts; gpu_facts puts a locked cache in front of both. The advice functions
 * take the facts as an argument and run nothing themselves, so they work for any card passed in.
 */
#include "store/gpu_precision.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "util/files.h"
#include "zyv/platform/process.h"
#include "zyv/platform/text.h"

namespace zyv::store {

namespace {

// Compares without regard to ASCII case or white space: "GeForce GTX 1650" becomes
// "GEFORCEGTX1650", which contains "GTX16".
bool has_gtx16(std::string_view name) {
  std::string squeezed;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    squeezed += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Wider white space (U+00A0, U+3000, ...) goes too: drop it code point by code point.
  std::string out;
  for (std::size_t i = 0; i < squeezed.size();) {
    unsigned char b = static_cast<unsigned char>(squeezed[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    // A sequence cut off by the end of the text is taken one byte at a time, which keeps the view
    // inside the buffer.
    if (i + len > squeezed.size()) len = 1;
    std::string_view cp(squeezed.data() + i, len);
    // Trimming a lone white space character leaves nothing, so a changed size marks it as one to
    // drop.
    if (platform::trim_unicode(cp).size() == cp.size()) out.append(cp);
    i += len;
  }
  return out.find("GTX16") != std::string::npos;
}

}  // namespace

std::optional<GpuFacts> parse_gpu_facts(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  std::string_view line = text;
  // With several cards in the output, the first one listed decides.
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  std::vector<std::string_view> pieces;
  // "NVIDIA GeForce RTX 3060, 8.6, 12288" gives three pieces; the numbers keep their leading blank
  // until they are trimmed below. The pieces are views into text, so they must not outlive it.
  for (std::size_t start = 0;;) {
    auto comma = line.find(',', start);
    pieces.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  GpuFacts f;
  const std::string cc = platform::trim_unicode(pieces[1]);
  auto [end, ec] = std::from_chars(cc.data(), cc.data() + cc.size(), f.compute_cap);
  // The whole piece must be a number: "[N/A]" or "8.6x" means no facts at all, whereas an
  // unreadable memory size below merely stays 0.
  if (cc.empty() || ec != std::errc() || end != cc.data() + cc.size()) return std::nullopt;
  if (pieces.size() >= 3) {
    const std::string mem = platform::trim_unicode(pieces[2]);
    std::uint64_t v = 0;
    auto [mend, mec] = std::from_chars(mem.data(), mem.data() + mem.size(), v);
    if (!mem.empty() && mec == std::errc() && mend == mem.data() + mem.size()) f.memory_mib = v;
  }
  f.name = std::string(pieces[0]);
  return f;
}

std::optional<GpuFacts> query_gpu_facts(const GpuQueryTimings& timings) {
  platform::SpawnOptions o;
  o.program = "nvidia-smi";
  o.args = {"--query-gpu=name,compute_cap,memory.total", "--format=csv,noheader,nounits"};
  o.stdout_spec = platform::OutputSpec::capture();
  o.stderr_spec = platform::OutputSpec::capture();
  o.new_session = true;  // the kill after the timeout reaches what the tool started
  auto r = platform::run(std::move(o), timings.timeout);
  if (!r || r->timed_out || !r->status.success()) return std::nullopt;
  return parse_gpu_facts(r->out);
}

namespace {

// The card of the machine does not change while the program runs and the tool is slow to
// answer, so the facts are a fact of the process: asked once, kept until the process ends.
struct GpuFactsCache {
  std::mutex mu;  // held while the tool runs, so that callers meanwhile wait for its answer
  // The outer optional tells whether the tool was asked, the inner one what it found. A failed
  // query is therefore remembered too and not repeated until reset_gpu_facts.
  std::optional<std::optional<GpuFacts>> facts;
};

GpuFactsCache& gpu_facts_cache() {
  static GpuFactsCache* cache = new GpuFactsCache();  // never destroyed: read by detached threads
  return *cache;
}

}  // namespace

std::optional<GpuFacts> gpu_facts(const GpuQueryTimings& timings) {
  GpuFactsCache& cache = gpu_facts_cache();
  std::lock_guard lock(cache.mu);
  if (!cache.facts) cache.facts = query_gpu_facts(timings);
  return *cache.facts;
}

void reset_gpu_facts() {
  GpuFactsCache& cache = gpu_facts_cache();
  // Waits for a query in progress, then discards its answer.
  std::lock_guard lock(cache.mu);
  cache.facts.reset();
}

std::string precision_mode(const Json& settings) {
  if (settings.is_object()) {
    auto p = settings.find("precision");
    if (p != settings.end() && p->is_object()) {
      auto m = p->find("mode");
      if (m != p->end() && m->is_string()) {
        const auto& s = m->get_ref<const std::string&>();
        if (s == "auto" || s == "off" || s == "on") return s;
      }
    }
  }
  return "auto";
}

std::string precision_json(std::string_view mode, const std::optional<GpuFacts>& facts) {
  // The card's name may hold bytes that are not valid UTF-8; the replace handler substitutes them
  // where the default one would throw.
  return precision_value(mode, facts)
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Any mode other than "off" or "on" is handled as automatic. In that case the order of the tests
// matters: the GTX 16 check precedes the memory check, so such a card with 6144 MiB stays at full
// precision although its memory is small.
Json precision_value(std::string_view mode, const std::optional<GpuFacts>& facts) {
  bool effective = false;
  std::string note;
  if (mode == "off") {
    note = "手动选了「稳定」：全部原精度，最稳，显存和速度都按 fp32 算。";
  } else if (mode == "on") {
    effective = true;
    note = "手动选了「快速」：支持 fp16 的模型用 fp16，其余保持原精度。";
  } else if (!facts) {
    note = "没有检测到 N 卡，按原精度运行。";
  } else {
    const double cc = facts->compute_cap;
    const std::string ccs = fmt::format("{:.1f}", cc);
    if (cc >= 8.0) {
      effective = true;
      note =
          fmt::format("自动：{}（{}）支持 fp16，能用的模型都会用上；少数不支持的模型仍按原精度。",
                      facts->name, ccs);
    } else if (std::fabs(cc - 7.5) <= 0.01 && has_gtx16(facts->name)) {
      note = fmt::format("自动：{}（{}）的 fp16 比原精度还慢，已彻底关闭。", facts->name, ccs);
    } else if (std::fabs(cc - 7.5) <= 0.01) {
      effective = true;
      note = fmt::format(
          "自动：{}（{}）有 Tensor Core，能用的模型都会用上 fp16；少数不支持的模型仍按原精度。",
          facts->name, ccs);
    } else if (facts->memory_mib >= 1 && facts->memory_mib <= 8192) {
      effective = true;
      note = fmt::format(
          "自动：{}（{}）没有 fp16 加速，但显存只有 {} GB，像 TTS 这种大模型会用 fp16 省显存。",
          facts->name, ccs, facts->memory_mib / 1024);
    } else {
      note = fmt::format("自动：{}（{}）没有 fp16 加速，显存够用，保持原精度。", facts->name, ccs);
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = std::string(mode);
  out["effective"] = effective;
  out["gpu"] = facts ? facts->name : std::string();
  const double cc = facts ? facts->compute_cap : 0.0;
  // JSON has no infinity or NaN, yet from_chars accepts the texts "inf" and "nan", so such a value
  // is written as null.
  if (std::isfinite(cc)) {
    out["cc"] = cc;
  } else {
    out["cc"] = nullptr;
  }
  out["vram_mb"] = facts ? facts->memory_mib : 0;
  out["note"] = note;
  return out;
}

}  // namespace zyv::store
