// The settings page's API-key status and half-precision advice, on the running core.
#pragma once

#include <string>
#include <string_view>

#include "store/gpu_precision.h"
#include "util/json.h"

namespace zyv::api {

// The key status of the core's settings; "{}" without a core. The text is the value's dump.
std::string core_keys_json();
Json core_key_status();

// Sets or removes one key in the core's settings, in memory only; nothing without a core.
void core_set_api_keys(std::string_view provider, std::string_view key);

// The advice for the core's precision mode ("auto" without a core) and the GPU facts, asked
// within the core's GPU query timings (the defaults without a core). The text is the value's
// dump.
std::string core_precision_json();
Json core_precision_advice();

}  // namespace zyv::api
