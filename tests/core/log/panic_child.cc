// A program that installs the panic hook and then dies in the way its first argument names,
// for the panic tests (they run it as a child process and read what it left behind).
//   panic_child <mode> [<logs dir> <intake endpoint> <intake public key file>]
#include <fmt/format.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "log/crash.h"
#include "zyv/platform/thread.h"

namespace {

volatile bool g_recurse = true;
volatile std::uintptr_t g_bad_address = 16;

[[gnu::noinline]] int deep(int n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  if (g_recurse) return deep(n + 1) + pad[0];
  return pad[0];
}

[[gnu::noinline]] void write_bad() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace zyv::log;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  install_panic_hook();
  if (argc >= 5) {
    std::ifstream in(argv[4]);
    ShipperOptions opt;
    opt.public_key_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto log = std::make_shared<const EventLog>(argv[2], "manager", "dev-child");
    auto shipper =
        std::make_shared<const LogShipper>(argv[2], "dev-child", "manager", argv[3], opt);
    install_global_log(log, shipper);
    log->event("test", "before_panic");
  }
  install_panic_hook();  // a second call changes nothing

  if (mode == "throw_runtime") {
    std::thread([] {
      zyv::platform::set_current_thread_name("worker-1");
      throw std::runtime_error(fmt::format("格式化 {} token=abcdefgh", 42));
    }).join();
  } else if (mode == "throw_int") {
    throw 42;
  } else if (mode == "panic_literal") {
    panic("literal message");
  } else if (mode == "segv") {
    write_bad();
  } else if (mode == "overflow") {
    std::thread([] {
      zyv::platform::set_current_thread_name("deep");
      (void)deep(0);
    }).join();
  } else if (mode == "abort") {
    std::abort();
  }
  return 0;
}
