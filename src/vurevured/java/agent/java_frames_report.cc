#include "vurevured/java/agent/java_frames_report.h"

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/debugging/internal/address_is_readable.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/public/vm_access.h"
#include "vurevured/java/agent/stack_trace.h"

namespace vurevured_java_agent {
namespace {

constexpr int kMaxJavaFrames = 64;
constexpr size_t kNameBytes = 256;
constexpr size_t kLineBytes = 3 * kNameBytes + 64;

struct RecordOffsets {
  uint64_t method_const_method;
  uint64_t const_method_constants;
  uint64_t const_method_name_index;
  uint64_t const_method_signature_index;
  uint64_t pool_holder;
  uint64_t pool_header_bytes;  // the constant pool's entries follow its header
  uint64_t klass_name;
  uint64_t symbol_length;
  uint64_t symbol_body;
};

RecordOffsets offsets;
std::atomic<bool> offsets_ready{false};

// The word at `address` when it is readable.
bool ReadWord(uintptr_t address, uintptr_t* out) {
  if (address == 0 || address % sizeof(uintptr_t) != 0 ||
      !core::debugging_internal::AddressIsReadable(reinterpret_cast<const void*>(address))) {
    return false;
  }
  *out = *reinterpret_cast<const uintptr_t*>(address);
  return true;
}

bool ReadU2(uintptr_t address, uint16_t* out) {
  if (address == 0 ||
      !core::debugging_internal::AddressIsReadable(reinterpret_cast<const void*>(address))) {
    return false;
  }
  memcpy(out, reinterpret_cast<const void*>(address), sizeof *out);
  return true;
}

// The text of the JVM symbol at `symbol` into `out` (NUL-terminated, cut to fit), with "/" written
// "." when `dotted`.
bool ReadSymbol(uintptr_t symbol, bool dotted, char* out, size_t size) {
  uint16_t length = 0;
  if (symbol == 0 || !ReadU2(symbol + offsets.symbol_length, &length)) return false;
  const uintptr_t body = symbol + offsets.symbol_body;
  const size_t n = length < size - 1 ? length : size - 1;
  if (n > 0 && (!core::debugging_internal::AddressIsReadable(reinterpret_cast<void*>(body)) ||
                !core::debugging_internal::AddressIsReadable(
                    reinterpret_cast<void*>(body + n - 1)))) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const char c = reinterpret_cast<const char*>(body)[i];
    out[i] = dotted && c == '/' ? '.' : c;
  }
  out[n] = '\0';
  return true;
}

// The constant-pool symbol at `index` of the pool at `pool`.
uintptr_t PoolSymbol(uintptr_t pool, uint16_t index) {
  uintptr_t symbol = 0;
  ReadWord(pool + offsets.pool_header_bytes + uintptr_t{index} * sizeof(uintptr_t), &symbol);
  return symbol;
}

// "class.method signature" of the method that `method_id` stands for.
bool NameMethod(jmethodID method_id, char* klass, char* name, char* signature) {
  uintptr_t method = 0;
  uintptr_t const_method = 0;
  uintptr_t pool = 0;
  uintptr_t holder = 0;
  uint16_t name_index = 0;
  uint16_t signature_index = 0;
  if (!ReadWord(reinterpret_cast<uintptr_t>(method_id), &method) ||
      !ReadWord(method + offsets.method_const_method, &const_method) ||
      !ReadWord(const_method + offsets.const_method_constants, &pool) ||
      !ReadU2(const_method + offsets.const_method_name_index, &name_index) ||
      !ReadU2(const_method + offsets.const_method_signature_index, &signature_index) ||
      !ReadWord(pool + offsets.pool_holder, &holder)) {
    return false;
  }
  uintptr_t klass_name = 0;
  if (!ReadWord(holder + offsets.klass_name, &klass_name)) return false;
  return ReadSymbol(klass_name, true, klass, kNameBytes) &&
         ReadSymbol(PoolSymbol(pool, name_index), false, name, kNameBytes) &&
         ReadSymbol(PoolSymbol(pool, signature_index), false, signature, kNameBytes);
}

}  // namespace

void PrepareJavaFramesReport() {
  if (offsets_ready.load(std::memory_order_acquire)) return;
  // Only where the launcher has read the JVM library's tables already: making the reader here
  // would end a process whose JVM library was loaded without global symbols.
  VMAccess* vm = VMAccess::instance();
  if (vm == nullptr) return;
  offsets.method_const_method = vm->StructFieldOffset("Method", "_constMethod");
  offsets.const_method_constants = vm->StructFieldOffset("ConstMethod", "_constants");
  offsets.const_method_name_index = vm->StructFieldOffset("ConstMethod", "_name_index");
  offsets.const_method_signature_index = vm->StructFieldOffset("ConstMethod", "_signature_index");
  offsets.pool_holder = vm->StructFieldOffset("ConstantPool", "_pool_holder");
  offsets.pool_header_bytes = vm->GlobalTypeSize("ConstantPool");
  offsets.klass_name = vm->StructFieldOffset("Klass", "_name");
  offsets.symbol_length = vm->StructFieldOffset("Symbol", "_length");
  offsets.symbol_body = vm->StructFieldOffset("Symbol", "_body");
  offsets_ready.store(true, std::memory_order_release);
}

void WriteJavaFramesReport(const void* ucontext, void (*writer)(const char* text, void* arg),
                           void* arg) {
  if (!offsets_ready.load(std::memory_order_acquire)) return;
  const ASGCTType walker = JStackTrace::GetASGCT();
  JNIEnv* env = AgentHelperFunctions::CurrentJniEnv();
  if (walker == nullptr || env == nullptr) return;
  JVMPI_CallFrame frames[kMaxJavaFrames];
  JVMPI_CallTrace trace = {env, 0, frames};
  walker(&trace, kMaxJavaFrames, const_cast<void*>(ucontext));
  for (int i = 0; i < trace.num_frames; ++i) {
    char klass[kNameBytes];
    char name[kNameBytes];
    char signature[kNameBytes];
    char line[kLineBytes];
    if (!NameMethod(frames[i].method_id, klass, name, signature)) {
      snprintf(line, sizeof line, "    Java: (method %p)\n",
               static_cast<void*>(frames[i].method_id));
    } else if (frames[i].lineno < 0) {
      snprintf(line, sizeof line, "    Java: %s.%s%s (native)\n", klass, name, signature);
    } else {
      snprintf(line, sizeof line, "    Java: %s.%s%s +%d\n", klass, name, signature,
               static_cast<int>(frames[i].lineno));
    }
    writer(line, arg);
  }
}

}  // namespace vurevured_java_agent
