// The requests to end an interactive program: SIGTERM, SIGINT and SIGHUP, taken out of their
// default action (which would end the process on the spot, with nothing flushed) and read from
// a descriptor that an event loop can watch.
#pragma once

#include <optional>

namespace zyv::platform {

// Blocks the three signals in the calling thread (call it before any thread starts, so every
// thread inherits the mask; children get a clean mask from spawn) and answers a non-blocking
// close-on-exec descriptor that becomes readable when one arrives. None when it cannot be made.
std::optional<int> open_stop_signals();

// Reads what arrived on the descriptor; the signal number of the last one, if any.
std::optional<int> read_stop_signal(int fd);

}  // namespace zyv::platform
