/*
 * Gives each thread its own zero-initialised static block and finds the accessor again through the
 * running program's dynamic symbols, so Init must run before the static fields are used.
 */
#include "zuraradi/java/launcher/tls_access.h"

#include <dlfcn.h>

#include <mutex>

#include "core/log/check.h"

namespace {

constexpr uint64_t kTlsBlockBytes = 128;

alignas(16) thread_local char available_tls[kTlsBlockBytes];

}  // namespace

extern "C" {
// Hidden or discarded as unreferenced, these two could not be found by the dlsym calls in Init.
__attribute__((visibility("default"), used)) void* GetTls() { return available_tls; }
__attribute__((visibility("default"), used)) uint64_t GetTlsSize() { return kTlsBlockBytes; }
}

namespace zuraradi_java_launcher {

void* (*TlsAccess::get_tls_fn_)() = nullptr;
uint64_t TlsAccess::len_ = 0;
uint64_t TlsAccess::jni_offset_ = 0;
uint64_t TlsAccess::native_heapz_offset_ = 0;

void TlsAccess::Init() {
  static void* tls_handle = nullptr;
  static void* size_handle = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    tls_handle = dlopen(nullptr, RTLD_LAZY);
    size_handle = dlopen(nullptr, RTLD_LAZY);
  });
  void* get_tls = tls_handle != nullptr ? dlsym(tls_handle, "GetTls") : nullptr;
  void* get_size = size_handle != nullptr ? dlsym(size_handle, "GetTlsSize") : nullptr;
  get_tls_fn_ = reinterpret_cast<void* (*)()>(get_tls);
  // With either export missing, the size and offsets stay as they were, though get_tls_fn_ may
  // already be set.
  if (get_tls == nullptr || get_size == nullptr) return;
  len_ = reinterpret_cast<uint64_t (*)()>(get_size)();
  jni_offset_ = 0;
  native_heapz_offset_ = 16;
  // The last slot starts at 16 and takes 8 bytes, ending at 24, within the 128 available.
  CHECK(kEndOfTls <= len_) << "TLS requested " << kEndOfTls << " too big for available size "
                           << len_;
}

}  // namespace zuraradi_java_launcher
