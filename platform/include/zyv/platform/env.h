// Process environment, read as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zyv::platform {

// The variable's value; absent when unset or when the value is not valid UTF-8
// (a value that is not valid Unicode counts as unset).
std::optional<std::string> env_var(std::string_view name);

// env_var, trimmed of Unicode white space; absent when unset, invalid or empty after trimming.
std::optional<std::string> env_trimmed(std::string_view name);

// Sets the variable to `value` unless it is set already (whatever its value); children inherit it.
void set_env_if_unset(std::string_view name, std::string_view value);

}  // namespace zyv::platform
