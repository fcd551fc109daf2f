// The status files other processes write and the core reads: an application's status file,
// the install progress file and the service's activity record.
#include <chrono>

#include "app/status.h"
#include "download/progress.h"
#include "fuzz_support.h"
#include "service_host/activity.h"
#include "store/store.h"
#include "util/clock.h"

using namespace zyv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static store::Store store = [] {
    auto s = store::Store::open((fuzz::scratch() / "root").string());
    fuzz::require(s.has_value());
    return std::move(*s);
  }();
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(store.status_dir / "a.json", text);
  fuzz::require(app::app_statuses(store, std::nullopt, {"a"}).size() == 1);
  fuzz::write_file(store.state_dir / "install_progress.json", text);
  (void)download::read_install_progress(store, std::chrono::seconds(300));
  (void)service::choose_wait(std::string(text), 1, static_cast<std::int64_t>(util::unix_now()));
  return 0;
}
