/* libzyv_core: the ZYV core for a front end, behind a C interface.
 *
 * A call is a function id and an argument block in the bridge's wire format (little-endian,
 * i32-prefixed texts and lists). The block is a vector from zyv_rt_vec_new (resized with
 * zyv_rt_vec_resize); the call takes it over and frees it. `vector_length` is the vector's
 * size, `data_length` the bytes of it that the arguments fill.
 *
 * Synchronous calls answer a block that the caller gives back with zyv_rt_free_sync_answer.
 * Asynchronous calls answer later, on a worker thread of the library, through the post hook
 * registered with zyv_rt_set_post: the hook must copy the block (the library frees it after
 * the call) and returns false when it refuses it. Without a hook, answers are dropped with a
 * warning.
 *
 * bridge_content_hash is the fingerprint of the function table and wire format that this
 * library speaks; a front end built for another table must not call it.
 */
#ifndef ZYV_CORE_H
#define ZYV_CORE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZYV_CORE_API __attribute__((visibility("default")))
#else
#define ZYV_CORE_API
#endif

/* A synchronous answer: exactly `length` bytes at `bytes`. */
typedef struct ZyvSyncAnswer {
  uint8_t* bytes;
  int32_t length;
} ZyvSyncAnswer;

/* Posts a copy of the block to the front end's port; false when the port refuses it. */
typedef bool (*ZyvPostHook)(int64_t port, const uint8_t* bytes, intptr_t len);

ZYV_CORE_API ZyvSyncAnswer bridge_dispatch_sync(int32_t func_id, uint8_t* message,
                                                int32_t vector_length, int32_t data_length);
ZYV_CORE_API void bridge_dispatch_async(int32_t func_id, int64_t port, uint8_t* message,
                                        int32_t vector_length, int32_t data_length);
ZYV_CORE_API int32_t bridge_content_hash(void);
/* Output for a call that waits for the front end; no call does, so it is freed and dropped. */
ZYV_CORE_API void bridge_deliver_callback_output(int32_t call_id, uint8_t* message,
                                                 int32_t vector_length, int32_t data_length);

/* Argument vectors, zero-filled (a length below 1 gives one byte); NULL when memory runs out. */
ZYV_CORE_API uint8_t* zyv_rt_vec_new(int32_t len);
ZYV_CORE_API uint8_t* zyv_rt_vec_resize(uint8_t* vec, int32_t len);
ZYV_CORE_API void zyv_rt_vec_free(uint8_t* vec);
ZYV_CORE_API void zyv_rt_free_sync_answer(ZyvSyncAnswer answer);
/* Registers the post hook for asynchronous answers (NULL removes it). */
ZYV_CORE_API void zyv_rt_set_post(ZyvPostHook hook);

#ifdef __cplusplus
}
#endif

#endif /* ZYV_CORE_H */
