// The C exports of libzyv_core.so: the four bridge entry points and the runtime's own, as
// zyv_core.h declares them (the header's visibility attribute is what exports them; hidden
// visibility and the version script keep everything else inside). Each is defined in the
// header's C linkage, so a definition that differs from its declaration does not compile, and
// the library is built with -Werror=missing-declarations, so an export the header does not
// declare does not either.
#include "zyv_core.h"

#include "bridge/dispatch.h"
#include "bridge/runtime.h"

extern "C" {

ZyvSyncAnswer bridge_dispatch_sync(int32_t func_id, uint8_t* message, int32_t vector_length,
                                   int32_t data_length) {
  return zyv::bridge::dispatch_sync(zyv::bridge::bridge_table(), func_id, message, vector_length,
                                    data_length);
}

void bridge_dispatch_async(int32_t func_id, int64_t port, uint8_t* message, int32_t vector_length,
                           int32_t data_length) {
  zyv::bridge::dispatch_async(zyv::bridge::bridge_table(), func_id, port, message, vector_length,
                              data_length);
}

int32_t bridge_content_hash(void) { return zyv::bridge::kContentHash; }

void bridge_deliver_callback_output(int32_t call_id, uint8_t* message, int32_t vector_length,
                                    int32_t data_length) {
  zyv::bridge::deliver_callback_output(call_id, message, vector_length, data_length);
}

uint8_t* zyv_rt_vec_new(int32_t len) { return zyv::bridge::vec_new(len); }

uint8_t* zyv_rt_vec_resize(uint8_t* vec, int32_t len) { return zyv::bridge::vec_resize(vec, len); }

void zyv_rt_vec_free(uint8_t* vec) { zyv::bridge::vec_free(vec); }

void zyv_rt_free_sync_answer(ZyvSyncAnswer answer) { zyv::bridge::free_sync_answer(answer); }

// Stands for the initialisation of the runtime's access to the Dart API: without a hook no
// asynchronous answer can be posted.
void zyv_rt_set_post(ZyvPostHook hook) { zyv::bridge::set_post_hook(hook); }

}  // extern "C"
