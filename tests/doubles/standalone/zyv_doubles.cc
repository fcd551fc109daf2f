// Runs test doubles as one process until SIGTERM or SIGINT:
//   zyv-doubles tracker HOST [--hide-on-signal]
//   zyv-doubles stun IP [IP ...]
//   zyv-doubles mirror DIR
//   zyv-doubles log 127.0.0.1
// It prints one line per double ("TRACKER http://HOST:PORT", "STUN IP:PORT",
// "MIRROR http://127.0.0.1:PORT", "LOG 127.0.0.1:PORT") once it is listening, then every request
// the tracker receives
// ("REQ METHOD TARGET BODY"). The mirror serves every regular file under DIR at "/" plus its
// path below DIR; files that appear or change later are picked up within 100 ms (so a catalogue
// that names the mirror's own port can be written after the port is known). It prints
// "SERVED N" whenever its count of body bytes sent changes; the log intake prints "UPLOADS N"
// whenever its count of uploads changes.
// With --hide-on-signal, SIGUSR1 makes every later announce reply list no peers, so that
// seeds never learn of the downloaders that announce after that moment.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/log_intake/log_intake.h"
#include "doubles/mirror/mirror.h"
#include "doubles/stun/fake_stun.h"
#include "doubles/tracker/fake_tracker.h"

namespace {

std::atomic<int> g_stop{0};
std::atomic<int> g_hide{0};

void on_stop(int) { g_stop = 1; }
void on_hide(int) { g_hide = 1; }

int usage() {
  std::fputs(
      "usage: zyv-doubles tracker HOST [--hide-on-signal] | zyv-doubles stun IP... | "
      "zyv-doubles mirror DIR | zyv-doubles log 127.0.0.1\n",
      stderr);
  return 2;
}

namespace fs = std::filesystem;

// The files of a folder served by the mirror, by path and the stamp they were read with.
class FolderSite {
 public:
  FolderSite(zyv::doubles::MirrorServer& mirror, fs::path dir)
      : mirror_(mirror), dir_(std::move(dir)) {}

  // Serves what is new or changed since the last scan and drops what vanished.
  void scan() {
    std::map<std::string, Stamp> now;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || fec) continue;
      const std::string rel = fs::relative(it->path(), dir_, fec).generic_string();
      if (fec || rel.empty()) continue;
      Stamp st{it->file_size(fec), it->last_write_time(fec)};
      if (fec) continue;
      now["/" + rel] = st;
    }
    for (const auto& [path, st] : now) {
      auto old = seen_.find(path);
      if (old != seen_.end() && old->second == st) continue;
      std::ifstream in(dir_ / path.substr(1), std::ios::binary);
      if (!in) continue;
      std::ostringstream body;
      body << in.rdbuf();
      mirror_.add_file(path, body.str());
    }
    for (const auto& [path, st] : seen_) {
      if (!now.contains(path)) mirror_.remove_file(path);
    }
    seen_ = std::move(now);
  }

 private:
  struct Stamp {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const Stamp&) const = default;
  };
  zyv::doubles::MirrorServer& mirror_;
  fs::path dir_;
  std::map<std::string, Stamp> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_hide;
  sigaction(SIGUSR1, &sa, nullptr);

  std::unique_ptr<zyv::test::FakeTracker> tracker;
  std::vector<std::unique_ptr<zyv::test::FakeStun>> stuns;
  std::unique_ptr<zyv::doubles::MirrorServer> mirror;
  std::unique_ptr<FolderSite> site;
  std::unique_ptr<zyv::doubles::LogIntake> intake;
  bool hide_on_signal = false;
  if (kind == "tracker") {
    hide_on_signal = argc > 3 && std::string(argv[3]) == "--hide-on-signal";
    tracker = std::make_unique<zyv::test::FakeTracker>(argv[2]);
    if (tracker->port() <= 0) {
      std::fprintf(stderr, "tracker: cannot listen on %s\n", argv[2]);
      return 1;
    }
    std::printf("TRACKER %s\n", tracker->base().c_str());
  } else if (kind == "stun") {
    try {
      for (int i = 2; i < argc; ++i) {
        stuns.push_back(std::make_unique<zyv::test::FakeStun>(argv[i]));
        std::printf("STUN %s\n", stuns.back()->address().c_str());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stun: %s\n", e.what());
      return 1;
    }
  } else if (kind == "mirror") {
    std::error_code ec;
    if (!fs::is_directory(argv[2], ec)) {
      std::fprintf(stderr, "mirror: not a folder: %s\n", argv[2]);
      return 1;
    }
    mirror = std::make_unique<zyv::doubles::MirrorServer>();
    if (mirror->port() <= 0) {
      std::fputs("mirror: cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
    site = std::make_unique<FolderSite>(*mirror, argv[2]);
    site->scan();
    std::printf("MIRROR %s\n", mirror->base().c_str());
  } else if (kind == "log") {
    // The intake listens on 127.0.0.1 only; the argument names that.
    if (std::string(argv[2]) != "127.0.0.1") return usage();
    intake = std::make_unique<zyv::doubles::LogIntake>();
    if (intake->port() <= 0) {
      std::fputs("log: cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
    std::printf("LOG %s\n", intake->endpoint().c_str());
  } else {
    return usage();
  }
  std::fflush(stdout);

  std::size_t printed = 0;
  bool hidden = false;
  std::uint64_t served = 0;
  std::size_t uploads = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (site) {
      site->scan();
      if (mirror->bytes_served() != served) {
        served = mirror->bytes_served();
        std::printf("SERVED %llu\n", static_cast<unsigned long long>(served));
        std::fflush(stdout);
      }
    }
    if (intake && intake->upload_count() != uploads) {
      uploads = intake->upload_count();
      std::printf("UPLOADS %zu\n", uploads);
      std::fflush(stdout);
    }
    if (!tracker) continue;
    if (hide_on_signal && g_hide && !hidden) {
      tracker->set_reply("/announce", 200, R"({"ok":true,"you":"","peers":[]})");
      hidden = true;
      std::printf("HIDE downloaders from now on\n");
    }
    auto reqs = tracker->requests();
    for (; printed < reqs.size(); ++printed) {
      const auto& r = reqs[printed];
      std::printf("REQ %s %s %s\n", r.method.c_str(), r.target.c_str(), r.body.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
