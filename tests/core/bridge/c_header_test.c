/* A C program built against zyv_core.h and linked with libzyv_core.so, as a front end would
 * be: every function the header declares links with the declared type, and the runtime's calls
 * work from C. Exits 0 and prints "ok" when everything holds. Usage: c_header_test. */
#include <stdio.h>
#include <string.h>

#include "zyv_core.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

static bool refuse(int64_t port, const uint8_t* bytes, intptr_t len) {
  (void)port;
  (void)bytes;
  (void)len;
  return false;
}

int main(void) {
  /* Each export through a pointer of the type a front end would declare for it. */
  struct {
    ZyvSyncAnswer (*dispatch_sync)(int32_t, uint8_t*, int32_t, int32_t);
    void (*dispatch_async)(int32_t, int64_t, uint8_t*, int32_t, int32_t);
    int32_t (*content_hash)(void);
    void (*deliver_callback_output)(int32_t, uint8_t*, int32_t, int32_t);
    uint8_t* (*vec_new)(int32_t);
    uint8_t* (*vec_resize)(uint8_t*, int32_t);
    void (*vec_free)(uint8_t*);
    void (*free_sync_answer)(ZyvSyncAnswer);
    void (*set_post)(ZyvPostHook);
  } api = {bridge_dispatch_sync, bridge_dispatch_async,
           bridge_content_hash,  bridge_deliver_callback_output,
           zyv_rt_vec_new,       zyv_rt_vec_resize,
           zyv_rt_vec_free,      zyv_rt_free_sync_answer,
           zyv_rt_set_post};

  check(api.content_hash() == -363680317, "content hash");

  uint8_t* v = api.vec_new(8);
  check(v != NULL, "vector made");
  int zero = 1;
  for (int i = 0; i < 8 && v; ++i) zero = zero && v[i] == 0;
  check(zero, "vector zero-filled");
  v = api.vec_resize(v, 64);
  check(v != NULL, "vector resized");
  api.vec_free(v);

  /* A call of an id the table does not have: a fault report (status 3, then the text). */
  const char* want = "unknown function id 99999";
  ZyvSyncAnswer a = api.dispatch_sync(99999, api.vec_new(0), 0, 0);
  const int32_t n = (int32_t)strlen(want);
  check(a.length == 1 + 4 + n, "fault report length");
  if (a.length == 1 + 4 + n) {
    int32_t len = (int32_t)((uint32_t)a.bytes[1] | (uint32_t)a.bytes[2] << 8 |
                            (uint32_t)a.bytes[3] << 16 | (uint32_t)a.bytes[4] << 24);
    check(a.bytes[0] == 3, "fault status");
    check(len == n && memcmp(a.bytes + 5, want, (size_t)n) == 0, "fault text");
  }
  api.free_sync_answer(a);

  api.set_post(refuse);
  api.set_post(NULL);
  if (failures == 0) printf("ok\n");
  return failures == 0 ? 0 : 1;
}
