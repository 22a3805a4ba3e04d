#include "vurevured/java/agent/java_frames_report.h"

#include <jni.h>
#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/debugging/internal/address_is_readable.h"
#include "core/status/statusor.h"
#include "core/synchronization/mutex.h"
#include "util/java/modified_utf8.h"
#include "util/java/vm_tables.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/crash_code_table.h"
#include "vurevured/java/agent/stack_trace.h"

namespace vurevured_java_agent {
namespace {

// A report lists up to kMaxJavaFrames frames of a thread, walked into one array that a walk takes
// for itself: the failure handler walks the failing thread, then the all-threads dump one thread
// at a time. A walk that finds it taken (threads that fault at once) walks kFewJavaFrames into the
// signal stack. Past the limit one line says that more frames follow.
constexpr int kMaxJavaFrames = 1024;
constexpr int kFewJavaFrames = 64;
JVMPI_CallFrame walk_frames[kMaxJavaFrames + 1];
std::atomic<bool> walk_frames_taken{false};
constexpr size_t kNameBytes = 256;
constexpr size_t kLineBytes = 3 * kNameBytes + 64;

struct RecordOffsets {
  uint64_t method_const_method = 0;
  uint64_t const_method_constants = 0;
  uint64_t const_method_name_index = 0;
  uint64_t const_method_signature_index = 0;
  uint64_t pool_holder = 0;
  uint64_t pool_header_bytes = 0;  // the constant pool's entries follow its header
  uint64_t klass_name = 0;
  uint64_t symbol_length = 0;
  uint64_t symbol_body = 0;
};

RecordOffsets offsets;  // written once, before offsets_ready
std::atomic<JavaVM*> report_vm{nullptr};
std::atomic<bool> offsets_ready{false};
// The pthread key under which the JVM keeps each of its threads' record; -1 until two threads
// that the JVM has set up showed it (NoteJavaFramesReportThread).
std::atomic<int> jvm_thread_key{-1};

// Whether the JVM has set up the calling thread. It keeps its record of a thread in its library's
// thread-local storage and under a pthread key, in that order, so on a thread whose key holds a
// record that storage is in place, and asking the JVM for the thread's environment reads memory
// the C library has allocated. On a thread the JVM is only starting (interrupted inside malloc,
// say) the first touch of that storage would allocate it, which in a signal handler can wait
// forever for a lock the interrupted code holds. pthread_getspecific only reads the thread's own
// key slots.
bool JvmHasSetUpThisThread() {
  const int key = jvm_thread_key.load(std::memory_order_acquire);
  return key >= 0 && pthread_getspecific(static_cast<pthread_key_t>(key)) != nullptr;
}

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
  // A symbol is modified UTF-8: a supplementary character's surrogates become its UTF-8.
  out[util::java::JoinModifiedUtf8SurrogatePairs(out, n)] = '\0';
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

bool PrepareJavaFramesReport(void* jvm_library) {
  if (offsets_ready.load(std::memory_order_acquire)) return true;
  // Looked up through the library's own handle: a JVM library loaded without global symbols
  // (an in-process JVM of a test) has its tables found all the same, and a table that is missing
  // only leaves the methods unnamed.
  if (jvm_library == nullptr) return false;
  const core::StatusOr<util::java::VmTables> tables = util::java::VmTables::Open(jvm_library);
  if (!tables.ok()) return false;
  RecordOffsets found;
  const struct {
    const char* type;
    const char* field;
    uint64_t* offset;
  } fields[] = {
      {"Method", "_constMethod", &found.method_const_method},
      {"ConstMethod", "_constants", &found.const_method_constants},
      {"ConstMethod", "_name_index", &found.const_method_name_index},
      {"ConstMethod", "_signature_index", &found.const_method_signature_index},
      {"ConstantPool", "_pool_holder", &found.pool_holder},
      {"Klass", "_name", &found.klass_name},
      {"Symbol", "_length", &found.symbol_length},
      {"Symbol", "_body", &found.symbol_body},
  };
  for (const auto& field : fields) {
    if (!tables->FieldOffset(field.type, field.field, field.offset)) return false;
  }
  if (!tables->TypeSize("ConstantPool", &found.pool_header_bytes)) return false;
  offsets = found;
  offsets_ready.store(true, std::memory_order_release);
  return true;
}

void SetJavaFramesReportVm(JavaVM* vm) { report_vm.store(vm, std::memory_order_release); }

void NoteJavaFramesReportThread(JNIEnv* env) {
  if (env == nullptr || jvm_thread_key.load(std::memory_order_acquire) >= 0) return;
  // A JVM thread's JNI environment is a member of its record, so the key is one whose value lies
  // a little below `env`, by the same distance on every thread. The first thread seen names the
  // candidates, a second one with another environment picks the key among them.
  constexpr uintptr_t kMaxDistance = uintptr_t{1} << 16;
  constexpr int kMaxCandidates = 8;
  static constinit core::Mutex learning;
  static JNIEnv* first_env = nullptr;
  static int candidates = 0;
  static int candidate_key[kMaxCandidates];
  static uintptr_t candidate_distance[kMaxCandidates];
  const core::MutexLock hold(&learning);
  if (env == first_env) return;
  const auto at = reinterpret_cast<uintptr_t>(env);
  auto distance = [at](int key) -> uintptr_t {
    const auto record =
        reinterpret_cast<uintptr_t>(pthread_getspecific(static_cast<pthread_key_t>(key)));
    return record != 0 && record < at && at - record < kMaxDistance ? at - record : 0;
  };
  if (first_env == nullptr) {
    first_env = env;
    for (int key = 0; key < PTHREAD_KEYS_MAX && candidates < kMaxCandidates; ++key) {
      const uintptr_t d = distance(key);
      if (d == 0) continue;
      candidate_key[candidates] = key;
      candidate_distance[candidates] = d;
      ++candidates;
    }
    return;
  }
  for (int i = 0; i < candidates; ++i) {
    if (distance(candidate_key[i]) == candidate_distance[i]) {
      jvm_thread_key.store(candidate_key[i], std::memory_order_release);
      return;
    }
  }
}

bool NameGeneratedCode(const void* pc, char* out, int out_size) {
  crash_code_table::Owner owner;
  if (out_size <= 0 || !crash_code_table::Find(pc, &owner)) return false;
  const size_t size = static_cast<size_t>(out_size);
  if (owner.method == nullptr) {
    snprintf(out, size, "JVM generated: %s", owner.name);
    return true;
  }
  char klass[kNameBytes];
  char name[kNameBytes];
  char signature[kNameBytes];
  if (offsets_ready.load(std::memory_order_acquire) &&
      NameMethod(owner.method, klass, name, signature)) {
    snprintf(out, size, "Java compiled: %s.%s%s", klass, name, signature);
  } else {
    snprintf(out, size, "Java compiled: (method %p)", static_cast<void*>(owner.method));
  }
  return true;
}

void FormatJavaFrameLine(const char* klass, const char* name, const char* signature, int bci,
                         char* out, int out_size) {
  if (bci == kNativeMethodBci) {
    snprintf(out, out_size, "    Java: %s.%s%s (native)\n", klass, name, signature);
  } else if (bci < 0) {
    // A compiled frame at a place the JVM maps to no bytecode.
    snprintf(out, out_size, "    Java: %s.%s%s (bytecode index unknown)\n", klass, name,
             signature);
  } else {
    snprintf(out, out_size, "    Java: %s.%s%s +%d\n", klass, name, signature, bci);
  }
}

void WriteJavaFramesReport(const void* ucontext, void (*writer)(const char* text, void* arg),
                           void* arg) {
  if (!offsets_ready.load(std::memory_order_acquire)) return;
  const ASGCTType walker = JStackTrace::GetASGCT();
  JNIEnv* env = AgentHelperFunctions::CurrentJniEnv();
  JavaVM* vm = report_vm.load(std::memory_order_acquire);
  // The JVM answers from its own thread-local record, without a lock or an allocation, once that
  // record is in place.
  if (env == nullptr && vm != nullptr && JvmHasSetUpThisThread() &&
      vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
    env = nullptr;
  }
  if (walker == nullptr || env == nullptr) return;
  JVMPI_CallFrame few_frames[kFewJavaFrames + 1];
  const bool own = !walk_frames_taken.exchange(true, std::memory_order_acquire);
  JVMPI_CallFrame* frames = own ? walk_frames : few_frames;
  const int limit = own ? kMaxJavaFrames : kFewJavaFrames;
  // One frame past the limit tells whether the list is cut.
  JVMPI_CallTrace trace = {env, 0, frames};
  walker(&trace, limit + 1, const_cast<void*>(ucontext));
  const int listed = trace.num_frames < limit ? trace.num_frames : limit;
  for (int i = 0; i < listed; ++i) {
    char klass[kNameBytes];
    char name[kNameBytes];
    char signature[kNameBytes];
    char line[kLineBytes];
    if (!NameMethod(frames[i].method_id, klass, name, signature)) {
      snprintf(line, sizeof line, "    Java: (method %p)\n",
               static_cast<void*>(frames[i].method_id));
    } else {
      FormatJavaFrameLine(klass, name, signature, frames[i].lineno, line, sizeof line);
    }
    writer(line, arg);
  }
  if (trace.num_frames > limit) {
    char line[64];
    snprintf(line, sizeof line, "    Java: ... (frames past the first %d not walked)\n", limit);
    writer(line, arg);
  }
  if (own) walk_frames_taken.store(false, std::memory_order_release);
}

}  // namespace vurevured_java_agent
