// The settings file as a data root's opening reads it, then what the core does with the
// settings it holds: the front end's view, the getters, the setters and the save. What is
// saved reads back.
#include "fuzz_support.h"
#include "store/config_dto.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json_io.h"

using namespace zyv;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzz::scratch() / "root";
  // A file refused at opening is kept aside under a new name: start each input afresh.
  std::error_code ec;
  fs::remove_all(root / "config", ec);
  fuzz::write_file(root / "config" / "zyv_config.json", fuzz::bytes_of(data, size));
  auto opened = store::Store::open(root.string());
  fuzz::require(opened.has_value());
  store::Store& s = *opened;
  fuzz::require(fuzz::nesting(s.config.get()) <= util::kMaxJsonDepth);
  (void)store::config_dto_from_store(s);
  (void)s.config_str("website", "");
  (void)s.app_version("a");
  (void)s.app_dir("a");
  (void)s.dep_recorded("model:m", "1", "");
  s.refresh_install_records();
  s.set_fp16(true);
  s.set_model_precision("m", "fp16");
  s.set_deepseek("k", std::nullopt);
  s.record_dep_installed("model:m", "1", "");
  (void)s.set_app_mcp_port("manager", 7);
  if (!s.config_newer_schema && s.save_config()) {
    auto bytes = util::read_file(s.config_path);
    fuzz::require(bytes && util::parse_json_strict(*bytes).has_value());
  }
  return 0;
}
