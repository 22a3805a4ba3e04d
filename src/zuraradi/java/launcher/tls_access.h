// The launcher's small per-thread block, shared with the monitoring agent linked into the same
// executable: the executable exports GetTls (the calling thread's 128-byte block) and GetTlsSize;
// TlsAccess finds them by name in the running program, so code that is not linked against the
// launcher can still use the block. Each slot is written only by its own thread.
#ifndef ZURARADI_JAVA_LAUNCHER_TLS_ACCESS_H_
#define ZURARADI_JAVA_LAUNCHER_TLS_ACCESS_H_

#include <cstdint>

extern "C" {
// The calling thread's block.
void* GetTls();
// The size of the block in bytes.
uint64_t GetTlsSize();
}

namespace zuraradi_java_launcher {

class TlsAccess {
 public:
  // Looks up GetTls and GetTlsSize in the running program. When both are there, the size and slot
  // offsets are set; a block too small for the slots is fatal. Safe to call more than once.
  static void Init();

  static void* (*get_tls_fn_)();  // null when the program does not export GetTls
  static uint64_t len_;
  static uint64_t jni_offset_;           // the thread's JNIEnv pointer
  static uint64_t native_heapz_offset_;  // the native heap profiler's slot

  static constexpr uint64_t kEndOfTls = 24;
};

}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_TLS_ACCESS_H_
