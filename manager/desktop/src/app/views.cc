/*
 * Turns a status snapshot into view records that hold finished text, colour slot names and button
 * ids, so the drawing side has nothing left to decide about wording. Each render function builds
 * its record from scratch out of its arguments and keeps nothing between calls. Time comes in as
 * now_unix where a countdown or waiting time is shown, while the apps page uses the activity age
 * already worked out in the snapshot. The small text helpers at the top are shared by the screens,
 * which keeps sizes, percentages and missing values reading alike.
 */
#include "app/views.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "app/readers.h"
#include "app/rules.h"
#include "app/screens.h"
#include "zyv/platform/text.h"

namespace zyv::desktop {

namespace {

std::string trimmed(std::string_view s) { return platform::trim_unicode(s); }
// A text of nothing but whitespace counts as missing, which is how the screens below decide on
// their fallbacks.
bool blank(std::string_view s) { return trimmed(s).empty(); }

// Saturates instead of wrapping, because a huge unsigned count would otherwise become negative and
// upset the subtractions made with it.
std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// A count of seconds as format_duration takes it; beyond its range it reads as the range's end.
std::int32_t secs32(std::int64_t seconds) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, INT32_MIN, INT32_MAX));
}

// Speeds of 512 or less read as unknown, so a stalled or barely started transfer does not show a
// meaningless figure.
std::string speed_part(double speed) {
  return speed > 512.0 ? fmt::format(" · {}", format_bytes(speed)) : std::string(" · 速度未知");
}

// A file whose total is absent or zero is not counted as complete, whatever it has received.
bool file_complete(const install::DownloadFileProgress& f) {
  return f.total && *f.total > 0 && f.received >= *f.total;
}

// The cases run from strongest to weakest: a failure hides the percentage, then a known size with
// a usable speed shows both, then a known size with some bytes shows the percentage alone. For
// example, 50 of 200 bytes at 600 per second starts with "25%", and the same file at 100 per
// second is just "25%".
std::string file_state_text(const install::DownloadFileProgress& f) {
  if (f.stage == "failed") return "没成功，会重试";
  const bool sized = f.total && *f.total > 0;
  const double pct =
      sized ? std::clamp(static_cast<double>(f.received) * 100.0 / static_cast<double>(*f.total),
                         0.0, 100.0)
            : 0.0;
  if (sized && f.speed_bps > 512.0)
    return fmt::format("{} · {}", percent_text(pct), format_bytes(f.speed_bps));
  if (sized && f.received > 0) return percent_text(pct);
  return "排队中";
}

// Lists what is still to be installed, straight from the snapshot, for when there are no file rows
// to show. Each kind has its own cap (4 dependencies, 4 apps, 6 models), so a long list of one
// kind cannot push out the others and the result has at most 14 rows.
std::vector<InstallRow> plan_rows(const StatusSnapshot& s) {
  std::vector<InstallRow> rows;
  int n = 0;
  for (const auto& d : s.deps) {
    if (d.installed || n == 4) continue;
    rows.push_back({d.name, std::nullopt, "运行环境 · 待装", "muted"});
    ++n;
  }
  n = 0;
  for (const auto& a : s.apps) {
    if (app_entry_installed(a, s) || n == 4) continue;
    rows.push_back({a.title, std::nullopt, "应用 · 待装", "muted"});
    ++n;
  }
  n = 0;
  // Models are the one kind here with a known size; zero or less shows a dash.
  for (const auto& m : s.models) {
    if (m.installed || n == 6) continue;
    rows.push_back(
        {m.id, m.size > 0 ? size_text_signed(m.size) : std::string("—"), "模型 · 待装", "muted"});
    ++n;
  }
  return rows;
}

}  // namespace

// Negative counts become 0 before the cast, since -1 taken as unsigned would read as an enormous
// size.
std::string size_text_signed(std::int64_t bytes) {
  return size_text(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0);
}

std::string percent_text(double percent) {
  // nearbyint in the default rounding mode sends an exact half to the even neighbour.
  return fmt::format("{:.0f}%", std::nearbyint(percent));
}

// --- installing --------------------------------------------------------------------------------

InstallingView render_installing(const StatusSnapshot& s, std::int64_t now_unix) {
  // The numbers come from the best source at hand, in this order: the totals of the whole plan,
  // the progress of the current download, the activity text, and last the failure text with its
  // retry time. The failed phase sets the title and percentage whichever branch ran, but the retry
  // countdown is written only when there are neither plan totals nor download progress.
  InstallingView v;
  v.failed = s.activity_phase == "failed";
  const std::int64_t overall = clamp_i64(s.plan_total_bytes);
  const std::int64_t present = clamp_i64(s.plan_have_bytes);
  const bool nothing_pending = s.plan_ready;
  const auto& p = s.install_progress;

  if (overall > 0) {
    // What was on disk already and what this round received are added up: with a plan of 1000, 400
    // present and 300 received, done is 700, rest is 300 and the bar stands at 0.7. The cap at the
    // overall size keeps rest from going negative when the two counts overlap.
    std::int64_t done = present;
    if (p && p->received > 0) done += clamp_i64(p->received);
    done = std::min(done, overall);
    const std::int64_t rest = overall - done;
    v.fraction = std::clamp(static_cast<double>(done) / static_cast<double>(overall), 0.0, 1.0);
    // Until the plan reports ready the bar stops at 99%, even when the byte counts already match,
    // so the screen does not claim completion early.
    if (!nothing_pending) v.fraction = std::min(v.fraction, 0.99);
    std::optional<std::int64_t> remaining;
    if (p) {
      // A reported estimate wins over a computed one. Otherwise the rest is divided by the speed
      // and rounded up: 10000 bytes at 2048 per second is 4.88, shown as 5 seconds. Speeds of 1024
      // or less give no estimate, as the result would be wildly long.
      if (p->eta_seconds && *p->eta_seconds > 0) {
        remaining = *p->eta_seconds;
      } else if (p->speed_bps > 1024.0 && rest > 0) {
        remaining = std::max<std::int64_t>(
            1, static_cast<std::int64_t>(std::ceil(static_cast<double>(rest) / p->speed_bps)));
      }
    }
    if (nothing_pending) {
      v.status = "全部到位，正在收尾";
    } else if (remaining) {
      v.status = fmt::format("整轮还要约 {}", format_duration(secs32(*remaining)));
    } else {
      v.status = "正在下载…";
    }
    v.detail = fmt::format("整轮已下 {} / {}（还缺 {}）", size_text_signed(done),
                           size_text_signed(overall), size_text_signed(rest));
    // Without download progress the speed is passed as 0, which reads as unknown.
    v.detail += speed_part(p ? p->speed_bps : 0.0);
    if (p && !nothing_pending && !p->label.empty())
      v.detail += fmt::format(" · 正在下 {}", p->label);
  } else if (p) {
    const bool sized = p->total && *p->total > 0;
    // Without plan totals the bar follows bytes if the size is known, else the count of finished
    // files. A single file of unknown size gives no measure, so the fraction stays where it
    // started.
    if (sized) {
      v.fraction = static_cast<double>(p->received) / static_cast<double>(*p->total);
    } else if (p->total_files > 1) {
      v.fraction = static_cast<double>(p->done_files) / static_cast<double>(p->total_files);
    }
    v.fraction = std::clamp(v.fraction, 0.0, 1.0);
    std::optional<std::int64_t> remaining;
    if (p->eta_seconds && *p->eta_seconds > 0) {
      // The total must exceed the received count before the two are subtracted. This estimate is
      // cut down to whole seconds, so 900 bytes at 1000 per second would be 0 and is lifted to 1.
      remaining = *p->eta_seconds;
    } else if (p->speed_bps > 512.0 && sized && *p->total > p->received) {
      remaining = std::max<std::int64_t>(
          1,
          static_cast<std::int64_t>(static_cast<double>(*p->total - p->received) / p->speed_bps));
    }
    v.status =
        remaining ? fmt::format("还要约 {}", format_duration(secs32(*remaining))) : "正在下载…";
    v.detail = sized ? fmt::format("已下载 {} / {}", size_text(p->received), size_text(*p->total))
                     : fmt::format("已下载 {}", size_text(p->received));
    v.detail += speed_part(p->speed_bps);
    if (!p->label.empty()) v.detail += fmt::format(" · 正在下 {}", p->label);
  } else if (!v.failed) {
    // There is nothing to measure yet, so a fixed sliver is drawn, which also makes the percentage
    // read "2%".
    v.fraction = 0.02;
    if (s.activity_detail.empty()) {
      v.status = "正在连服务器…";
      v.detail = "准备目录，通常几秒";
    } else {
      v.status = s.activity_detail;
      v.detail = "关掉窗口也会继续";
    }
  } else {
    // A retry time that is missing or already past counts as no wait, so the countdown never goes
    // negative.
    const std::int64_t wait =
        s.activity_next_try ? std::max<std::int64_t>(0, *s.activity_next_try - now_unix) : 0;
    std::string retry;
    if (wait == 0) {
      retry = "正在自动重试，不用点任何按钮";
    } else if (wait < 60) {
      retry = fmt::format("约 {} 秒后自动再试，不用点任何按钮", wait);
    } else {
      // Minutes are rounded up so the promise is not too short: 61 seconds gives (61 + 59) / 60 =
      // 2, and exactly 120 stays 2.
      retry = fmt::format("约 {} 分钟后自动再试，不用点任何按钮", (wait + 59) / 60);
    }
    v.detail = fmt::format("{} · {}", s.activity_detail, retry);
  }

  v.title = v.failed ? "这次没成功" : "正在安装";
  v.title_slot = v.failed ? "danger" : "text";
  // Taken from the final fraction, after all caps, so the bar and the number agree.
  if (!v.failed) v.percent = percent_text(100.0 * v.fraction);

  bool from_files = false;
  if (p && !p->files.empty()) {
    for (const auto& f : p->files) {
      if (file_complete(f)) {
        ++v.complete_files;
        continue;
      }
      // The row cap skips instead of breaking out of the loop, because complete files further down
      // still have to be counted.
      if (v.rows.size() == 12) continue;
      v.rows.push_back({f.name, f.total && *f.total > 0 ? size_text(*f.total) : std::string("—"),
                        file_state_text(f), f.stage == "failed" ? "danger" : "muted"});
    }
    from_files = !v.rows.empty();
  }
  // Also reached when every listed file is complete, which leaves no file rows; the list then
  // falls back to what the snapshot still marks as not installed.
  if (!from_files) v.rows = plan_rows(s);
  v.empty_text = "正在连服务器，还没拿到文件清单…";
  // The button appears only for a failure with no retry scheduled; otherwise the next attempt
  // starts without the user.
  if (v.failed && !s.activity_next_try) v.retry = ButtonView{"install-retry", "重试", true};
  v.footnote = "在后台下载，关掉窗口也会继续；断了会自动续传，不用点重试";
  return v;
}

// --- moving ------------------------------------------------------------------------------------

std::string moving_back_message(const MigrateView& m) {
  return m.error.empty() ? std::string("这个位置现在搬不过去") : m.error;
}

MovingView render_moving(const StatusSnapshot& s) {
  const MigrateView& m = s.migrate;
  MovingView v;
  // The text below is made from this clamped fraction rather than from the raw percentage, so a
  // report of 130 shows a full bar and "100%" together.
  v.fraction = static_cast<float>(std::clamp(m.percent / 100.0, 0.0, 1.0));
  v.percent = percent_text(static_cast<double>(100.0F * v.fraction));
  v.copied_line =
      fmt::format("正在搬到新位置：{} / {}", size_text_signed(m.copied), size_text_signed(m.total));
  v.file_line = m.current.empty() ? std::string("正在核对文件…") : m.current;
  // The warning depends on the count of failures, the way back on the move having ended without
  // ok, so the warning can show while the move is still running.
  if (m.failed > 0) {
    v.warning = fmt::format("搬到一半停了：{}。原来的位置还能用，数据没坏",
                            m.error.empty() ? std::string("磁盘或权限出问题") : m.error);
  }
  v.footer = "搬完会自动重新打开；没搬完就继续用原来的位置，不重下任何东西";
  // A move that ended without ok leaves the old location in use; the screen offers the way
  // back to the drive picker instead of being a dead end.
  if (m.done && !m.ok) v.back = ButtonView{"moving-back", "回去换个盘", true};
  return v;
}

// --- done --------------------------------------------------------------------------------------

DoneView render_done(const StatusSnapshot& s) {
  DoneView v;
  // Each version stands in for the other when it is blank: with no service version and a manager
  // at "1.2", both places read "1.2". Only when both are blank does the line have gaps.
  const std::string service =
      blank(s.service.version) ? s.manager_version : trimmed(s.service.version);
  const std::string manager = blank(s.manager_version) ? service : s.manager_version;
  v.footer = fmt::format("管理器 {} · 后台服务 {}", manager, service);
  return v;
}

// --- main frame --------------------------------------------------------------------------------

std::int64_t sync_waited_secs(std::int64_t sync_started_at, std::int64_t now_unix) {
  // A start time of zero or less means that no start was recorded; a clock set back after the
  // start gives 0 instead of a negative wait.
  if (sync_started_at <= 0) return 0;
  return std::max<std::int64_t>(0, now_unix - sync_started_at);
}

MainFrameView render_main_frame(const StatusSnapshot& s, bool back, std::int64_t now_unix) {
  MainFrameView v;
  const ServiceView& svc = s.service;
  if (!blank(s.manager_version)) v.version_label = fmt::format("管理器 {}", s.manager_version);
  const std::string service = trimmed(svc.version);
  // The version the service should reach is the one it reports for the manager, with this
  // program's own version as the fallback.
  const std::string target =
      blank(svc.manager_version) ? s.manager_version : trimmed(svc.manager_version);
  // The order of these cases matters. A running change hides an earlier failure, and the failure
  // case comes before the check for an empty service version so that a first installation that
  // failed is still reported, as "未装". Versions are compared only when neither applies.
  if (svc.syncing) {
    v.service = TextLine{fmt::format("正在换后台服务 → {}（已等 {} 秒，最多 3 分钟）", target,
                                     sync_waited_secs(svc.sync_started_at, now_unix)),
                         "warn"};
  } else if (svc.sync_state == "failed") {
    v.service = TextLine{
        fmt::format("后台服务 {} 没换成 {} · {}", service.empty() ? std::string("未装") : service,
                    target, trimmed(svc.sync_detail)),
        "warn"};
    v.service_button = ButtonView{"svc-sync-retry", "换服务", false};
  } else if (service.empty()) {
    // nothing at all
  } else if (target.empty() || service == target) {
    v.service = TextLine{fmt::format("后台服务 {}", service), "muted"};
  } else {
    v.service = TextLine{fmt::format("后台服务 {} ≠ 管理器 {}", service, target), "warn"};
    v.service_button = ButtonView{"svc-sync-now", "换成这版", false};
  }
  v.right = back ? ButtonView{"back", "返回", false} : ButtonView{"open-settings", "设置", false};
  // The banner is independent of the service line above, so both can show at once.
  if (!blank(svc.pending_version)) {
    v.banner = blank(svc.pending_stage)
                   ? fmt::format("新版本 {} 已下好", svc.pending_version)
                   : fmt::format("新版本 {} 已下好（{}）", svc.pending_version, svc.pending_stage);
    v.banner_button = ButtonView{"use-new-version", "用新版本", true};
  }
  return v;
}

std::optional<TextLine> render_status_line(std::string_view text, bool failed) {
  if (text.empty()) return std::nullopt;
  return TextLine{std::string(text), failed ? "danger" : "muted"};
}

// --- home --------------------------------------------------------------------------------------

HomeView render_home(Page page) {
  HomeView v;
  for (Page p : {Page::apps, Page::settings, Page::help}) {
    // The visible label is also part of the tab's id, so rewording a page label changes the id
    // that anything looking up the tab must use.
    const std::string label(page_label(p));
    v.tabs.push_back({"tab-" + label, label, p == page});
  }
  v.help_page = page == Page::help;
  return v;
}

// --- inspect -----------------------------------------------------------------------------------

InfoRow info_row(std::string value_slot, std::string label_slot, std::string label,
                 std::string value) {
  // The arguments come in a different order from the fields of InfoRow. All four are strings, so a
  // swapped pair would still compile and show up only as a wrong colour or text.
  return InfoRow{std::move(label), std::move(value), std::move(value_slot), std::move(label_slot)};
}

InspectView render_inspect(const StatusSnapshot& s, const CatalogueFetch& check, bool checking,
                           std::string_view core_error) {
  InspectView v;
  // An installed machine takes precedence over a check in progress: the title and the open button
  // then ignore `checking`.
  v.ready = machine_ok(s);
  if (v.ready) {
    v.title = "这台电脑上已经装好了";
    v.subtitle = "点下面「打开」就能用。";
  } else if (checking) {
    v.title = "正在核对还差多少…";
    v.subtitle = "服务已经接手，正在算还差多少——这几秒不用点任何东西。";
  } else {
    v.title = "这台电脑上的现状";
    v.subtitle = "以下都是后台服务自己报的。";
  }
  const bool has_root = !blank(s.data_root);
  const std::string folder = has_root ? s.data_root : std::string("还没读到");
  // The dash stays when the root is unknown or when no listed volume matches it.
  std::string free_text = "—";
  if (has_root) {
    if (const auto* vol = store::volume_for_path(s.volumes, s.data_root)) {
      free_text = size_text(vol->free_bytes);
    }
  }
  const std::string service = blank(s.service.version) ? "未装" : trimmed(s.service.version);
  // The part already present is derived from the check: a total of 500 with 120 pending gives 380.
  // Both limits at zero matter, since a negative pending count would inflate the result and one
  // larger than the total would make it negative.
  const std::int64_t pending = std::max<std::int64_t>(0, check.pending_bytes);
  const std::int64_t have = std::max<std::int64_t>(0, check.total_bytes - pending);
  const bool core_failed = !core_error.empty();
  // A core failure replaces all the rows, and further down it also withholds the button for
  // resuming; an installed machine keeps its open button.
  if (core_failed) {
    v.core_failed = TextLine{fmt::format("core 初始化异常：{}", core_error), "danger"};
  } else {
    v.rows = {
        info_row("text", "muted", "主目录", folder),
        info_row("text", "muted", "这个盘可用", free_text),
        info_row("text", "muted", "后台服务", service),
        info_row(
            "text", "muted", "已经下好",
            fmt::format("{} / {}", size_text_signed(have), size_text_signed(check.total_bytes))),
        info_row("text", "muted", "还差", size_text_signed(check.pending_bytes)),
    };
  }
  // Needs both a check that found something missing and a known plan, and waits for the check to
  // end so the note does not come and go with interim numbers.
  if (check.pending_bytes > 0 && s.plan_total_bytes > 0 && !checking) {
    v.reuse_note = "已经下过的文件就地复用，不会重下。";
  }
  if (v.ready) {
    v.main_button = ButtonView{"inspect-open", "打开", true};
  } else if (!checking && !core_failed) {
    v.main_button = ButtonView{"inspect-resume", "接着装", true};
  }
  return v;
}

// --- apps page ---------------------------------------------------------------------------------

std::vector<const catalogue::AppInfo*> unrevoked_apps(const std::vector<catalogue::AppInfo>& apps) {
  // The result points into the caller's vector, which must outlive it and must not be resized
  // meanwhile.
  std::vector<const catalogue::AppInfo*> out;
  for (const auto& a : apps) {
    if (!a.revoked) out.push_back(&a);
  }
  return out;
}

// One flag picks both colour slots, so a finished step gets its ok mark and fades its title
// together.
StepRow step_row(bool done, std::string title, std::string description,
                 std::optional<ButtonView> button) {
  return StepRow{done,
                 done ? "ok" : "warn",
                 std::move(title),
                 done ? "muted" : "text",
                 std::move(description),
                 std::move(button)};
}

ButtonView service_step_button(std::string label) {
  return ButtonView{"step-svc", std::move(label), true};
}

// The limits are inclusive: 20 seconds is still in progress, 90 still normal, 300 still only a
// warning. Minutes are rounded down and used only past 90 seconds, so the text says at least 1; an
// age of 301 reads as 5 minutes.
TextLine stall_line(std::uint64_t age) {
  const std::uint64_t minutes = age / 60;
  if (age <= 20) return {"正在进行中，没有卡住", "muted"};
  if (age <= 90) return {fmt::format("{} 秒前进度刚更新过，仍在正常下载", age), "muted"};
  if (age <= 300) {
    return {fmt::format("已经 {} 分钟没有新进度了：网络偏慢，还在重试，不用你点", minutes), "warn"};
  }
  return {
      fmt::format("已经 {} 分钟没有任何进展，像是卡住了；先别关窗口，等这一轮自己重试", minutes),
      "danger"};
}

// Bytes are preferred and finished files are the fallback, so 3 of 12 files without a known size
// gives 0.25. One file without a size stays at 0 until its size is known.
double apps_progress_fraction(const install::InstallProgress& p) {
  if (p.total && *p.total > 0) {
    return std::min(1.0, static_cast<double>(p.received) / static_cast<double>(*p.total));
  }
  if (p.total_files > 1) {
    return std::clamp(static_cast<double>(p.done_files) / static_cast<double>(p.total_files), 0.0,
                      1.0);
  }
  return 0.0;
}

// The label and percentage are there in every case; each later part is added only when its value
// is known and above zero, so the line grows as the download reports more.
std::string apps_progress_text(const install::InstallProgress& p) {
  std::string out = p.label.empty() ? std::string("正在下载") : p.label;
  out += " · " + percent_text(100.0 * apps_progress_fraction(p));
  if (p.total && *p.total > 0) {
    out += fmt::format(" · 已下 {} / {}", size_text(p.received), size_text(*p.total));
  }
  if (p.speed_bps > 0.0) out += fmt::format(" · {}", format_bytes(p.speed_bps));
  if (p.eta_seconds && *p.eta_seconds > 0) {
    out += fmt::format(" · 还要等 {}", format_duration(secs32(*p.eta_seconds)));
  }
  if (p.retries > 0) out += fmt::format(" · 重试过 {} 次", p.retries);
  return out;
}

AppsPageView render_apps_page(const StatusSnapshot& s) {
  AppsPageView v;
  const auto live = unrevoked_apps(s.apps);
  // The test for an empty list is needed because all_of is true for no elements, which would call
  // the apps ready before the catalogue has any. Revoked apps do not hold readiness back.
  v.apps_ready = !live.empty() && std::all_of(live.begin(), live.end(), [&](const auto* a) {
    return app_entry_installed(*a, s);
  });
  const bool service_done = s.service.running;
  // Counts two steps, the service and the apps as a whole, so the value is 0, 1 or 2 however many
  // apps are missing.
  v.steps_left = (service_done ? 0 : 1) + (v.apps_ready ? 0 : 1);
  if (v.steps_left == 0) {
    v.ready_line = "现在就能用：点下面的卡片打开应用";
  } else {
    v.warn_title = fmt::format("还不能用，还差 {} 步", v.steps_left);
    v.warn_body = "能自动做的会自己做；需要你点的，下面写着按钮。";
    // A finished service step stays in the list as a done row, so the user sees what is settled
    // beside what is left.
    v.steps.push_back(
        service_done ? step_row(true, "后台服务已开启", "", std::nullopt)
                     : step_row(false, "第 1 步：后台服务停了，需要重新开启",
                                "更新和用户之间的传输都靠它。点按钮后 Windows 会弹一次管理员确认。",
                                service_step_button("重新开启")));
    if (v.apps_ready) {
      v.steps.push_back(step_row(true, "应用已准备好", "", std::nullopt));
    } else {
      v.steps.push_back(step_row(false, "第 2 步：准备应用", "", std::nullopt));
      if (s.install_progress) {
        v.progress_line = apps_progress_text(*s.install_progress);
        v.progress_fraction = apps_progress_fraction(*s.install_progress);
      } else {
        v.progress_line =
            s.activity_detail.empty() ? std::string("点下面的按钮开始准备。") : s.activity_detail;
      }
      // Shown whenever the age is known, even without download progress, since work that reports
      // no bytes can stall too.
      if (s.activity_age_secs) v.stall = stall_line(*s.activity_age_secs);
      // While preparation runs the waiting box takes the place of the button, so the screen does
      // not offer a second start.
      if (s.preparing) {
        v.waiting_box = "正在准备，请稍候…";
        v.action_hint = "不用再点，上面的进度会自己走，做完这一块会变绿";
      } else {
        v.prepare = ButtonView{"step-prepare", "开始准备", true};
        v.action_hint = "点一次就行：之后它会自己下完，进度和还要等多久都显示在上面";
      }
    }
  }
  for (const auto& a : s.apps) {
    AppCard c;
    c.id = "app-card-" + a.id;
    c.app_id = a.id;
    c.title = a.title;
    c.tagline = a.tagline;
    // Ids are matched one by one and the first match decides; an app without a status entry keeps
    // the card's initial running value.
    for (const auto& st : s.app_statuses) {
      if (st.app_id == a.id) {
        c.running = st.running;
        break;
      }
    }
    // A running app is not clickable even though it is installed, and the status and corner texts
    // below follow the same flag.
    c.clickable = app_entry_installed(a, s) && !c.running;
    c.status = c.running ? "正在运行" : "可用，点卡片打开";
    c.status_slot = c.running ? "ok" : "accent";
    c.corner = c.running ? "已在运行" : "→";
    c.corner_slot = c.running ? "muted" : "accent";
    v.cards.push_back(std::move(c));
  }
  return v;
}

// --- settings page -----------------------------------------------------------------------------

SettingsPageView render_settings_page(const StatusSnapshot& s) {
  SettingsPageView v;
  v.versions_line = fmt::format("管理器 {} · 系统服务 {}", s.manager_version,
                                blank(s.service.version) ? "未安装" : s.service.version);
  v.folder_line = fmt::format("现在放在 {}", s.data_root);

  const std::string& mode = s.precision.mode;
  v.precision_note = s.precision.note;
  // An empty mode counts as automatic, so a fresh setting has a choice marked; a mode outside
  // these three marks none.
  v.precision = {
      {"自动", "按显卡判断，最省心", "pref-auto", "auto", mode == "auto" || mode.empty()},
      {"快速", "支持 fp16 的模型都用 fp16", "pref-fast", "on", mode == "on"},
      {"稳定", "全部按原精度，最稳", "pref-stable", "off", mode == "off"},
  };

  struct Provider {
    const char* label;
    const char* hint;
    const char* key;
    const char* id;
  };
  // The third column is the key looked up in the snapshot's key statuses, so it must match the
  // spelling used there; a mismatch would simply show the provider as unfilled.
  static constexpr Provider kProviders[] = {
      {"硅基 Key", "语音识别、翻译走这里", "siliconflow", "set-sf-key"},
      {"电信 Key", "电信自有模型走这里", "telecom", "set-tc-key"},
      {"智声 Key", "配音合成走这里", "zhisheng", "set-zs-key"},
  };
  for (const auto& p : kProviders) {
    KeyRow row;
    row.label = p.label;
    row.hint_line = p.hint;
    row.provider = p.key;
    row.input_id = p.id;
    if (auto it = s.keys.find(std::string_view(p.key)); it != s.keys.end()) {
      row.set = it->second.set;
      row.mask = it->second.mask;
    }
    row.pill = row.set ? "已保存" : "未填";
    row.pill_slot = row.set ? "ok" : "warn";
    // A mask that comes with an unset key is dropped, so the row cannot show "未填" next to a masked
    // value.
    if (!row.set) row.mask.clear();
    row.input_hint = row.set ? "输入新值可替换" : "粘贴 Key";
    v.keys.push_back(std::move(row));
  }

  // Both conditions are required: a service that is installed but stopped reads as not enabled and
  // is offered the install button, without the one for uninstalling.
  v.service_on = s.service.installed && s.service.running;
  v.service_pill = v.service_on ? "已开启" : "未开启";
  v.service_pill_slot = v.service_on ? "ok" : "danger";
  v.service_description = v.service_on ? "更新和用户之间的传输都在后台跑，关掉管理器也不影响。"
                                       : "没有它就不会自动更新，也没法从别的用户那里取文件。";
  // Both labels share one id, so repairing and enabling arrive at the same action.
  v.service_install = v.service_on ? ButtonView{"set-svc-install", "重装（修复）", false}
                                   : ButtonView{"set-svc-install", "以管理员开启", true};
  if (v.service_on) v.service_uninstall = ButtonView{"set-svc-uninstall", "卸载服务", false};

  // This line uses the root reported with the storage figures, so folder and sizes belong
  // together, while the folder line and the footer use the snapshot's own root.
  const std::string& root = s.storage.data_root;
  v.space_line = fmt::format(
      "数据放在 {}，ZYV 已占 {}，这块盘还剩 {}。", root.empty() ? std::string("—") : root,
      size_text_signed(s.storage.used_bytes), size_text_signed(s.storage.free_bytes));
  v.website = s.config.website.empty() ? std::string(kDefaultWebsite) : s.config.website;
  v.footer = fmt::format("管理器 {} · 数据目录 {}", s.manager_version, s.data_root);
  return v;
}

}  // namespace zyv::desktop
