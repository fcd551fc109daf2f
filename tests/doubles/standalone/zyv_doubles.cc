// Runs test doubles as one process until SIGTERM or SIGINT:
//   zyv-doubles tracker HOST [--hide-on-signal]
//   zyv-doubles stun IP [IP ...]
// It prints one line per double ("TRACKER http://HOST:PORT", "STUN IP:PORT") once it is
// listening, then every request the tracker receives ("REQ METHOD TARGET BODY").
// With --hide-on-signal, SIGUSR1 makes every later announce reply list no peers, so that
// seeds never learn of the downloaders that announce after that moment.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doubles/stun/fake_stun.h"
#include "doubles/tracker/fake_tracker.h"

namespace {

std::atomic<int> g_stop{0};
std::atomic<int> g_hide{0};

void on_stop(int) { g_stop = 1; }
void on_hide(int) { g_hide = 1; }

int usage() {
  std::fputs("usage: zyv-doubles tracker HOST [--hide-on-signal] | zyv-doubles stun IP...\n",
             stderr);
  return 2;
}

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
  } else {
    return usage();
  }
  std::fflush(stdout);

  std::size_t printed = 0;
  bool hidden = false;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
