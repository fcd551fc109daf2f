#include "zyv/platform/thread.h"

#include <pthread.h>

#include <cstring>

#include "zyv/platform/crash.h"

namespace zyv::platform {

namespace {

// Plain storage (no constructor) so that a signal handler can read it.
thread_local char t_name[kThreadNameMax + 1];
thread_local bool t_named = false;

}  // namespace

std::string cut_utf8_bytes(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands on a character start.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
  std::string cut = cut_utf8_bytes(name, kThreadNameMax);
  std::memcpy(t_name, cut.c_str(), cut.size() + 1);
  t_named = true;
  ::pthread_setname_np(::pthread_self(), t_name);
  ensure_alt_signal_stack();
}

std::optional<std::string> current_thread_name() {
  if (!t_named) return std::nullopt;
  return std::string(t_name);
}

const char* current_thread_name_raw() noexcept { return t_named ? t_name : nullptr; }

}  // namespace zyv::platform
