// The JSON value type of the core. Objects keep sorted keys, except in the desktop build
// (ZYV_ORDERED_JSON), where they keep the order in which members were read or added.
#pragma once

#include <nlohmann/json.hpp>

namespace zyv {

#ifdef ZYV_ORDERED_JSON
using Json = nlohmann::ordered_json;
#else
using Json = nlohmann::json;
#endif

}  // namespace zyv
