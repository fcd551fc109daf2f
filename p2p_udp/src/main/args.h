// The process's argument list and the option lookup that every verb uses.
//
// An option is an argument equal to its name; its value is the next argument, taken unchanged
// even when it starts with "--". Only the first occurrence counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace zyv::varo {

// Stores the argument list (argument 0 first). The entry point calls it once before main_task.
void set_args(std::vector<std::string> args);
const std::vector<std::string>& args();

// The value of option `name` in `list`: the argument after its first occurrence, or none when
// it is absent or the last argument. The whole list is searched, program path and verb included.
std::optional<std::string> arg_value(const std::vector<std::string>& list, std::string_view name);
std::optional<std::string> arg_value(std::string_view name);

// True when any argument equals `name` (the flag form, e.g. --seed-after).
bool has_flag(std::string_view name);

// The value of --bind as an IP address; none when absent or not an address literal.
std::optional<asio::ip::address> bind_option();

}  // namespace zyv::varo
