// The verbs of zyv-varo and the task that dispatches them. Each verb lives in its own
// verb_<name>.cc; main_task reads the argument list (args.h) and runs exactly one of them.
#pragma once

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "zyv/error.h"

namespace zyv::varo {

// Dispatches on argument 1: "hash", "seed", "fetch" take argument 2 as their folder;
// anything else, or a missing folder, ends the process through usage_exit (code 2).
asio::awaitable<Result<void>> main_task();

// The verbs. `folder` is argument 2, unchanged.
asio::awaitable<Result<void>> verb_hash(std::string folder);
asio::awaitable<Result<void>> verb_seed(std::string folder);
asio::awaitable<Result<void>> verb_fetch(std::string folder);
asio::awaitable<Result<void>> verb_nat();
asio::awaitable<Result<void>> verb_selftest();

// The manifest name of a folder argument: its last path component ("" for "/", "..", ...).
std::string folder_display_name(const std::string& folder);

// The one line of the nat verb: {"can_upload":..,"detail":..,"mapped":[..],"nat":..}.
struct NatReport;
std::string nat_report_json(const NatReport& r);

}  // namespace zyv::varo
