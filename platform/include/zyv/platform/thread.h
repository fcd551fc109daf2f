// Thread names. The kernel keeps at most 15 bytes of a thread's name; the layer also remembers
// whether the program named the thread at all, so that a thread that was never named reads as
// unnamed rather than as the program's name that the kernel gives it by default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zyv::platform {

// Longest name the kernel keeps, in bytes.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread. A longer name is cut to 15 bytes at a UTF-8 character boundary.
// Also gives the thread an alternate signal stack (see crash.h), so that a stack overflow on a
// named thread is still recorded.
void set_current_thread_name(std::string_view name);

// The name given to the calling thread with set_current_thread_name; absent when none was given.
std::optional<std::string> current_thread_name();

// The same name as a NUL-terminated text, or nullptr. Async-signal-safe.
const char* current_thread_name_raw() noexcept;

// `name` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string cut_utf8_bytes(std::string_view name, std::size_t max_bytes);

}  // namespace zyv::platform
