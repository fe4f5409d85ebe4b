/*
 * Builds a pass-through OpenSSL filter BIO whose only own state is a receive-timer flag. Reads,
 * writes and all other controls go to the next BIO in the chain. The two datagram timer controls
 * are answered from a small context that is allocated at create and freed at destroy. The method
 * is made once and shared by every filter that dtls_wrap_bio pushes.
 */
#include "rtc/bf_dwrap.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>

namespace {

struct dwrap_context {
  int32_t recv_timer_expired;
};

int dwrap_create(BIO* bio) {
  // Allocated with OpenSSL's allocator so that dwrap_destroy can hand it back with OPENSSL_free;
  // returning 0 makes BIO_new fail.
  auto* ctx = static_cast<dwrap_context*>(OPENSSL_malloc(sizeof(dwrap_context)));
  if (!ctx) return 0;
  ctx->recv_timer_expired = 0;
  BIO_set_data(bio, ctx);
  BIO_set_init(bio, 1);
  BIO_clear_flags(bio, ~0);
  return 1;
}

int dwrap_destroy(BIO* bio) {
  if (!bio) return 0;
  OPENSSL_free(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  BIO_clear_flags(bio, ~0);
  return 1;
}

int dwrap_read(BIO* bio, char* out, int length) {
  BIO_clear_retry_flags(bio);
  BIO* next = BIO_next(bio);
  if (!next || !out || length <= 0) return 0;
  int ret = BIO_read(next, out, length);
  // Copying the next BIO's retry flags lets an empty memory BIO's would-retry reach the SSL as a
  // want-read rather than as an error.
  if (ret <= 0) BIO_copy_next_retry(bio);
  return ret;
}

int dwrap_write(BIO* bio, const char* in, int length) {
  BIO_clear_retry_flags(bio);
  BIO* next = BIO_next(bio);
  if (!next || !in || length <= 0) return 0;
  int ret = BIO_write(next, in, length);
  if (ret <= 0) BIO_copy_next_retry(bio);
  return ret;
}

int dwrap_puts(BIO*, const char*) { return 0; }
int dwrap_gets(BIO*, char*, int) { return 0; }

long dwrap_ctrl(BIO* bio, int cmd, long num, void* ptr) {
  auto* ctx = static_cast<dwrap_context*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_DGRAM_SET_RECV_TIMEOUT:
      // Arming a receive timeout marks the timer as expired at once, so the next
      // GET_RECV_TIMER_EXP query reports 1 a single time and clears it; a second query then
      // returns 0.
      if (ctx) ctx->recv_timer_expired = 1;
      return 1;
    case BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP:
      if (ctx && ctx->recv_timer_expired) {
        ctx->recv_timer_expired = 0;
        return 1;
      }
      return 0;
    default: {
      BIO* next = BIO_next(bio);
      return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
    }
  }
}

long dwrap_callback_ctrl(BIO* bio, int cmd, BIO_info_cb* fp) {
  BIO* next = BIO_next(bio);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

BIO_METHOD* make_method() {
  // A fresh type index combined with the filter flag.
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "dtls_wrapper");
  if (!method) return nullptr;
  BIO_meth_set_create(method, dwrap_create);
  BIO_meth_set_destroy(method, dwrap_destroy);
  BIO_meth_set_read(method, dwrap_read);
  BIO_meth_set_write(method, dwrap_write);
  BIO_meth_set_puts(method, dwrap_puts);
  BIO_meth_set_gets(method, dwrap_gets);
  BIO_meth_set_ctrl(method, dwrap_ctrl);
  BIO_meth_set_callback_ctrl(method, dwrap_callback_ctrl);
  return method;
}

}  // namespace

const BIO_METHOD* BIO_f_dwrap() {
  // Lives for the process: BIOs made from it may outlast any owner we could name.
  static BIO_METHOD* method = make_method();
  return method;
}

BIO* dtls_wrap_bio(BIO* next) {
  const BIO_METHOD* method = BIO_f_dwrap();
  if (!method || !next) return nullptr;
  BIO* filter = BIO_new(method);
  if (!filter) return nullptr;
  return BIO_push(filter, next);
}
