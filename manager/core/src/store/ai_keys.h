// The API keys of the outside AI services in the settings object, and their status as the
// settings page shows it: whether a key is set, never the key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/json.h"

namespace zyv::store {

// The providers, in the order the status lists them.
inline constexpr std::array<std::string_view, 3> kKeyProviders = {"siliconflow", "telecom",
                                                                  "zhisheng"};

// {"siliconflow":{"set":..,"mask":..},"telecom":..,"zhisheng":..} as compact text. "set" is
// true for a non-empty text (blanks count: nothing is trimmed here); "mask" is "****" then.
// The text is the value's dump.
std::string ai_key_status(const Json& settings);
Json ai_key_status_value(const Json& settings);

// Sets (trimmed, non-empty) or removes (blank) the key of one provider under "keys". An
// unknown provider, or one spelt in another letter case, changes nothing; a "keys" member that
// is not an object is replaced by one.
void set_api_keys(Json& settings, std::string_view provider, std::string_view key);

}  // namespace zyv::store
