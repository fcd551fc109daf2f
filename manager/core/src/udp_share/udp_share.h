// Sharing downloads with other users through the peer transfer program zyv-varo, which the
// core runs as a child process: the NAT probe (cached in nat.json), a background fetch of a
// file set (fetch folder with .want.json), adopting what the fetch completed, and offering a
// finished set to others (seed over links to the pack cache).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/dist.h"
#include "util/json.h"
#include "zyv/error.h"
#include "zyv/platform/process.h"

namespace zyv::store {
struct Store;
}

namespace zyv::udp_share {

// The program's file name on this platform (texts shown to users keep "zyv-varo.exe").
inline constexpr std::string_view kVaroProgram = "zyv-varo";

// The defaults hold the product's values; the owner of the installs that probe passes its own
// (install::InstallConfig).
struct Settings {
  // nat.json is reused while its last write is younger than this.
  std::chrono::seconds nat_fresh{3600};
};

// The process's hold on the fetch source port ("udp.port"): every fetch binds that one port,
// so two at once would fail to bind. Released when the lease is destroyed.
class FetchPortLease {
 public:
  // A lease, or none while another fetch of this process holds the port.
  static std::optional<FetchPortLease> try_take();
  FetchPortLease(FetchPortLease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  FetchPortLease& operator=(FetchPortLease&& other) noexcept;
  FetchPortLease(const FetchPortLease&) = delete;
  FetchPortLease& operator=(const FetchPortLease&) = delete;
  ~FetchPortLease();

 private:
  FetchPortLease() : held_(true) {}
  bool held_ = false;
};

// A running fetch: the child, the unit key and the fetch folder. The owner waits for the
// child or ends it; the port is free again once the handle is gone.
struct FetchHandle {
  platform::Child child;
  std::string key;
  std::filesystem::path folder;
  FetchPortLease port;
};

// The one rule of where zyv-varo is: the first regular file (links followed) of that name in
// each of `first` in order, then in `program_dir`, its "service" subfolder and its "tools"
// subfolder; else, where the core is a shared library, varo_beside_library() when it is one.
std::optional<std::filesystem::path> varo_program_in(
    const std::vector<std::filesystem::path>& first,
    const std::optional<std::filesystem::path>& program_dir);

// varo_program_in the program folder (util::program_dir()).
std::optional<std::filesystem::path> find_varo_exe();

// Where a core that is a shared library, loaded by a program that lives elsewhere, finds the
// installed zyv-varo: in the programs' folder beside the library's own (lib/../bin). Absent
// when the core is part of the running program.
std::optional<std::filesystem::path> varo_beside_library();

// This network's ability to serve other users: what `zyv-varo nat` printed, or
// {"can_upload": false, "nat": "unknown", "reason": ...}. Never fails. A nat.json younger than
// `settings.nat_fresh` is answered without a probe.
Json udp_nat_probe(const store::Store& store, const Settings& settings = {});

// Every character other than ASCII letters, digits, "-", "_" and "." becomes "_"; an empty
// or dots-only result is "unit".
std::string udp_unit_key(std::string_view unit_name);

// The seed port of a unit key: 49000 + (first four hex digits of sha256(key)) mod 100.
std::uint16_t udp_seed_port(std::string_view key);

// {"path", "sha256", "size"} per file, in order.
std::vector<Json> want_file_entries(const std::vector<catalogue::DistFile>& files);

// The .want.json manifest of a unit.
Json want_manifest(std::string_view unit_name, const std::vector<catalogue::DistFile>& files);

// Starts `zyv-varo fetch` for the set. Absent on every failure, silently, and while another
// fetch of this process holds the source port (the set then goes to its other sources).
std::optional<FetchHandle> udp_fetch_start(const store::Store& store, std::string_view unit_name,
                                           const std::vector<catalogue::DistFile>& files,
                                           std::string_view device_id);

// Copies <fetch folder>/<rel_path> to `target` when it has the expected size and SHA-256.
bool adopt_fetched_file(const std::filesystem::path& fetch_folder, std::string_view rel_path,
                        std::optional<std::int64_t> size, std::string_view sha256,
                        const std::filesystem::path& target);

// Links the verified pack-cache copies of the set into the unit's share folder and starts a
// detached `zyv-varo seed` on it. Answers the unit key.
Result<std::string> udp_seed_start(const store::Store& store, std::string_view unit_name,
                                   const std::vector<catalogue::DistFile>& files,
                                   std::string_view device_id);

}  // namespace zyv::udp_share
