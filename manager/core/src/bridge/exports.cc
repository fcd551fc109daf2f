// The C exports of libzyv_core.so: the four bridge entry points and the runtime's own. Only
// these leave the library (hidden visibility and a version script keep the rest inside).
#include <cstdint>

#include "bridge/dispatch.h"
#include "bridge/runtime.h"

#define ZYV_EXPORT extern "C" __attribute__((visibility("default")))

using zyv::bridge::SyncAnswer;

ZYV_EXPORT SyncAnswer bridge_dispatch_sync(std::int32_t func_id, std::uint8_t* message,
                                           std::int32_t vector_length, std::int32_t data_length) {
  return zyv::bridge::dispatch_sync(zyv::bridge::bridge_table(), func_id, message, vector_length,
                                    data_length);
}

ZYV_EXPORT void bridge_dispatch_async(std::int32_t func_id, std::int64_t port,
                                      std::uint8_t* message, std::int32_t vector_length,
                                      std::int32_t data_length) {
  zyv::bridge::dispatch_async(zyv::bridge::bridge_table(), func_id, port, message, vector_length,
                              data_length);
}

ZYV_EXPORT std::int32_t bridge_content_hash() { return zyv::bridge::kContentHash; }

ZYV_EXPORT void bridge_deliver_callback_output(std::int32_t call_id, std::uint8_t* message,
                                               std::int32_t vector_length,
                                               std::int32_t data_length) {
  zyv::bridge::deliver_callback_output(call_id, message, vector_length, data_length);
}

ZYV_EXPORT std::uint8_t* zyv_rt_vec_new(std::int32_t len) { return zyv::bridge::vec_new(len); }

ZYV_EXPORT std::uint8_t* zyv_rt_vec_resize(std::uint8_t* vec, std::int32_t len) {
  return zyv::bridge::vec_resize(vec, len);
}

ZYV_EXPORT void zyv_rt_vec_free(std::uint8_t* vec) { zyv::bridge::vec_free(vec); }

ZYV_EXPORT void zyv_rt_free_sync_answer(SyncAnswer answer) {
  zyv::bridge::free_sync_answer(answer);
}

// Stands for the initialisation of the runtime's access to the Dart API: without a hook no
// asynchronous answer can be posted.
ZYV_EXPORT void zyv_rt_set_post(zyv::bridge::PostHook hook) { zyv::bridge::set_post_hook(hook); }
