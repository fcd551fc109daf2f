// The bridge runtime that stands where a Dart front end expects its FFI runtime: byte vectors
// for argument blocks, the release of synchronous answers, posting of answer blocks to a
// native port through a hook the front end registers, one worker pool, and fault capture
// with an optional call trace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zyv_core.h"

namespace zyv::bridge {

// Returned by value from the synchronous dispatcher; `bytes` holds exactly `length` bytes.
// The C interface's own type, so the exports and their header cannot differ.
using SyncAnswer = ::ZyvSyncAnswer;

// Posts a copy of the block to the port; false when the message is refused. The library
// frees its block after the call.
using PostHook = ::ZyvPostHook;

// Argument vectors: zero-filled on creation; the dispatcher frees them with vec_free.
std::uint8_t* vec_new(std::int32_t len);
std::uint8_t* vec_resize(std::uint8_t* vec, std::int32_t len);
void vec_free(std::uint8_t* vec);

SyncAnswer make_sync_answer(const std::vector<std::uint8_t>& block);
void free_sync_answer(SyncAnswer answer);

void set_post_hook(PostHook hook);
// Hands the block to the post hook; without one, or when it refuses, a warning is logged and
// the block dropped.
void post(std::int64_t port, const std::vector<std::uint8_t>& block);

// The process-wide handler: created at the first call of a dispatcher or of the callback
// export (one worker per logical processor), never destroyed.
void ensure_handler();
void queue_job(std::function<void()> job);
std::size_t worker_count();

// The label of the call running on this thread, for the runtime's diagnostics.
struct CallLabel {
  std::string_view name;
  bool sync = true;
  std::int64_t port = 0;
};

// Runs `step` as one bridge call: a std::exception, any other exception, a decoding failure
// or a panic inside it is answered as its text (the message, then the call trace when trace
// capture is on). Signals are not caught.
std::optional<std::string> run_captured(const CallLabel& label, const std::function<void()>& step);

// Turns fault diagnostics on: trace capture (unless ZYV_BACKTRACE decides) and the panic
// observer that takes the trace where a panic is raised, chained to the one before.
void init_fault_diagnostics();
bool trace_capture_on();
// Where one of our faults is raised: keeps the trace for this thread's running call.
void note_raise_site();

// Callback output for a call that waits for it; no call ever waits, so it is dropped.
void deliver_callback_output(std::int32_t call_id, std::uint8_t* message,
                             std::int32_t vector_length, std::int32_t data_length);

// A warning of the runtime: standard error and, when set, the process-wide event log (the
// runtime's own, not a core's: it may warn before core_init).
void runtime_warning(std::string_view text);

}  // namespace zyv::bridge
