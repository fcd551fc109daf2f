#include "main/args.h"

#include "transport/addr.h"

namespace zyv::varo {

namespace {
// The program's command line, set once by main and read by its verbs: a fact of the process,
// like argv itself.
std::vector<std::string>& storage() {
  static std::vector<std::string> v;
  return v;
}
}  // namespace

void set_args(std::vector<std::string> list) { storage() = std::move(list); }

const std::vector<std::string>& args() { return storage(); }

std::optional<std::string> arg_value(const std::vector<std::string>& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == name) {
      if (i + 1 < list.size()) return list[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> arg_value(std::string_view name) { return arg_value(args(), name); }

bool has_flag(std::string_view name) {
  for (const auto& a : args()) {
    if (a == name) return true;
  }
  return false;
}

std::optional<asio::ip::address> bind_option() {
  auto v = arg_value("--bind");
  if (!v) return std::nullopt;
  return parse_ip_literal(*v);
}

}  // namespace zyv::varo
