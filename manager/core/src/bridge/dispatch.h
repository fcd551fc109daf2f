// Dispatch by function id: the table of bridge calls and the two dispatchers that decode a
// call's arguments, run it (here, or on the worker pool) and encode its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "bridge/runtime.h"
#include "bridge/wire.h"

namespace zyv::bridge {

inline constexpr std::int32_t kContentHash = -363680317;  // 0xEA52ADC3

// Decodes, ends the reader, calls and encodes, all on the calling thread.
using SyncStep = std::function<std::vector<std::uint8_t>(WireReader&)>;
// Decodes and ends the reader on the calling thread; the job it answers runs on a worker.
using AsyncJob = std::function<std::vector<std::uint8_t>()>;
using AsyncStep = std::function<AsyncJob(WireReader&)>;

// One served id: exactly one of the two steps is set.
struct Entry {
  std::string_view name;
  SyncStep sync;
  AsyncStep async;
};
using Table = std::map<std::int32_t, Entry>;

// The table of the library.
const Table& bridge_table();

// The dispatchers over any table (the exports pass bridge_table()). Both own `message` from
// the call on and free it with vec_free, also when decoding fails or the id is not served.
SyncAnswer dispatch_sync(const Table& table, std::int32_t func_id, std::uint8_t* message,
                         std::int32_t vector_length, std::int32_t data_length);
void dispatch_async(const Table& table, std::int32_t func_id, std::int64_t port,
                    std::uint8_t* message, std::int32_t vector_length, std::int32_t data_length);

}  // namespace zyv::bridge
