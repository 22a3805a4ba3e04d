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
#include "core/types/span.h"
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

// Where the JVM keeps its code heaps and how a heap finds the blob that holds an address: the
// heap's committed range, its segment map (one byte per segment: how many segments back the
// walk goes towards its block's first, 0 at that first, 0xFF for a free segment), the block's
// header and the blob after it, with its name and code range.
struct CodeHeapOffsets {
  uintptr_t heaps_static = 0;  // the address of CodeCache::_heaps
  uint64_t array_length = 0;
  uint64_t array_data = 0;
  uint64_t heap_memory = 0;
  uint64_t heap_segmap = 0;
  uint64_t heap_log2_segment_size = 0;
  uint64_t space_low = 0;
  uint64_t space_high = 0;
  uint64_t block_header = 0;
  uint64_t header_used = 0;
  uint64_t block_bytes = 0;  // the blob follows its block's header
  uint64_t blob_name = 0;
  uint64_t blob_code_begin = 0;
  uint64_t blob_code_end = 0;
  uint64_t compiled_method = 0;  // a compiled method's blob: where its Method* is; 0 when unknown
};

CodeHeapOffsets heap_offsets;  // written once, before heap_offsets_ready
std::atomic<bool> heap_offsets_ready{false};

// The value at `address` when it is readable.
template <typename T>
bool ReadValue(uintptr_t address, T* out) {
  if (address == 0 ||
      !core::debugging_internal::AddressIsReadable(reinterpret_cast<const void*>(address))) {
    return false;
  }
  memcpy(out, reinterpret_cast<const void*>(address), sizeof *out);
  return true;
}

// The aligned word at `address` when it is readable.
bool ReadWord(uintptr_t address, uintptr_t* out) {
  return address % sizeof(uintptr_t) == 0 && ReadValue(address, out);
}

// The text of the JVM symbol at `symbol` into `out` (NUL-terminated, cut to fit), with "/" written
// "." when `dotted`.
bool ReadSymbol(uintptr_t symbol, bool dotted, char* out, size_t size) {
  uint16_t length = 0;
  if (symbol == 0 || !ReadValue(symbol + offsets.symbol_length, &length)) return false;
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

// "class.method signature" of the JVM's method record at `method`.
bool NameMethodRecord(uintptr_t method, char* klass, char* name, char* signature) {
  uintptr_t const_method = 0;
  uintptr_t pool = 0;
  uintptr_t holder = 0;
  uint16_t name_index = 0;
  uint16_t signature_index = 0;
  if (!ReadWord(method + offsets.method_const_method, &const_method) ||
      !ReadWord(const_method + offsets.const_method_constants, &pool) ||
      !ReadValue(const_method + offsets.const_method_name_index, &name_index) ||
      !ReadValue(const_method + offsets.const_method_signature_index, &signature_index) ||
      !ReadWord(pool + offsets.pool_holder, &holder)) {
    return false;
  }
  uintptr_t klass_name = 0;
  if (!ReadWord(holder + offsets.klass_name, &klass_name)) return false;
  return ReadSymbol(klass_name, true, klass, kNameBytes) &&
         ReadSymbol(PoolSymbol(pool, name_index), false, name, kNameBytes) &&
         ReadSymbol(PoolSymbol(pool, signature_index), false, signature, kNameBytes);
}

// "class.method signature" of the method that `method_id` stands for.
bool NameMethod(jmethodID method_id, char* klass, char* name, char* signature) {
  uintptr_t method = 0;
  return ReadWord(reinterpret_cast<uintptr_t>(method_id), &method) &&
         NameMethodRecord(method, klass, name, signature);
}

// The JVM's names of the blobs that hold compiled methods (JIT-compiled code and native
// wrappers).
bool IsCompiledMethodBlob(const char* name) {
  return strcmp(name, "nmethod") == 0 || strcmp(name, "native nmethod") == 0;
}

// The name of the code blob of the JVM's code heaps that holds `pc` in its code into `out`
// (cut to fit): code the JVM made without a dynamic-code event, such as the foreign linker's call
// and upcall stubs, or whose event the agent did not ask for. A compiled method's blob sets
// `*method` to its method record and leaves `out` with the JVM's name of such blobs; `*method`
// stays 0 for other blobs. False for an address in no blob.
bool NameCodeBlob(uintptr_t pc, char* out, size_t size, uintptr_t* method) {
  *method = 0;
  if (!heap_offsets_ready.load(std::memory_order_acquire)) return false;
  const CodeHeapOffsets& o = heap_offsets;
  uintptr_t heaps = 0;
  uintptr_t data = 0;
  int length = 0;
  if (!ReadWord(o.heaps_static, &heaps) || !ReadWord(heaps + o.array_data, &data) ||
      !ReadValue(heaps + o.array_length, &length)) {
    return false;
  }
  // The JVM has at most three heaps (non-method, profiled and non-profiled code).
  for (int i = 0; i < length && i < 8; ++i) {
    uintptr_t heap = 0;
    uintptr_t low = 0;
    uintptr_t high = 0;
    if (!ReadWord(data + static_cast<uintptr_t>(i) * sizeof(uintptr_t), &heap) ||
        !ReadWord(heap + o.heap_memory + o.space_low, &low) ||
        !ReadWord(heap + o.heap_memory + o.space_high, &high) || pc < low || pc >= high) {
      continue;
    }
    uintptr_t segmap = 0;
    int log2 = 0;
    if (!ReadWord(heap + o.heap_segmap + o.space_low, &segmap) ||
        !ReadValue(heap + o.heap_log2_segment_size, &log2) || log2 <= 0 || log2 >= 32) {
      return false;
    }
    uintptr_t segment = (pc - low) >> log2;
    uint8_t hop = 0;
    if (!ReadValue(segmap + segment, &hop) || hop == 0xFF) return false;
    while (hop > 0) {
      if (hop > segment) return false;
      segment -= hop;
      if (!ReadValue(segmap + segment, &hop) || hop == 0xFF) return false;
    }
    const uintptr_t block = low + (segment << log2);
    uint8_t used = 0;
    if (!ReadValue(block + o.block_header + o.header_used, &used) || used == 0) return false;
    const uintptr_t blob = block + o.block_bytes;
    uintptr_t name = 0;
    uintptr_t begin = 0;
    uintptr_t end = 0;
    if (!ReadWord(blob + o.blob_name, &name) || !ReadWord(blob + o.blob_code_begin, &begin) ||
        !ReadWord(blob + o.blob_code_end, &end) || pc < begin || pc >= end) {
      return false;
    }
    size_t n = 0;
    for (uint8_t c = 0; n + 1 < size && ReadValue(name + n, &c) && c != 0; ++n) {
      out[n] = static_cast<char>(c);
    }
    out[n] = '\0';
    if (n == 0) return false;
    if (!IsCompiledMethodBlob(out)) return true;
    return o.compiled_method != 0 && ReadWord(blob + o.compiled_method, method) && *method != 0;
  }
  return false;
}

// One field whose offset the report reads from the JVM's tables.
struct FieldOffsetOf {
  const char* type;
  const char* field;
  uint64_t* offset;
};

// Reads each field's offset from `tables`; false at the first one they lack.
bool ReadFieldOffsets(const util::java::VmTables& tables, core::Span<const FieldOffsetOf> fields) {
  for (const FieldOffsetOf& field : fields) {
    if (!tables.FieldOffset(field.type, field.field, field.offset)) return false;
  }
  return true;
}

// Reads the code heaps' offsets from `tables`; the blobs stay unnamed when one is missing.
void PrepareCodeHeapLookup(const util::java::VmTables& tables) {
  CodeHeapOffsets found;
  void* heaps_static = nullptr;
  if (!tables.StaticAddress("CodeCache", "_heaps", &heaps_static)) return;
  found.heaps_static = reinterpret_cast<uintptr_t>(heaps_static);
  const FieldOffsetOf fields[] = {
      {"GrowableArrayBase", "_len", &found.array_length},
      {"GrowableArray<int>", "_data", &found.array_data},
      {"CodeHeap", "_memory", &found.heap_memory},
      {"CodeHeap", "_segmap", &found.heap_segmap},
      {"CodeHeap", "_log2_segment_size", &found.heap_log2_segment_size},
      {"VirtualSpace", "_low", &found.space_low},
      {"VirtualSpace", "_high", &found.space_high},
      {"HeapBlock", "_header", &found.block_header},
      {"HeapBlock::Header", "_used", &found.header_used},
      {"CodeBlob", "_name", &found.blob_name},
      {"CodeBlob", "_code_begin", &found.blob_code_begin},
      {"CodeBlob", "_code_end", &found.blob_code_end},
  };
  if (!ReadFieldOffsets(tables, fields) || !tables.TypeSize("HeapBlock", &found.block_bytes)) {
    return;
  }
  // A compiled method's record: in CompiledMethod while the JVM has that class, in nmethod
  // after. Without either, compiled code is named only through the table.
  if (!tables.FieldOffset("CompiledMethod", "_method", &found.compiled_method) &&
      !tables.FieldOffset("nmethod", "_method", &found.compiled_method)) {
    found.compiled_method = 0;
  }
  heap_offsets = found;
  heap_offsets_ready.store(true, std::memory_order_release);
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
  PrepareCodeHeapLookup(*tables);
  RecordOffsets found;
  const FieldOffsetOf fields[] = {
      {"Method", "_constMethod", &found.method_const_method},
      {"ConstMethod", "_constants", &found.const_method_constants},
      {"ConstMethod", "_name_index", &found.const_method_name_index},
      {"ConstMethod", "_signature_index", &found.const_method_signature_index},
      {"ConstantPool", "_pool_holder", &found.pool_holder},
      {"Klass", "_name", &found.klass_name},
      {"Symbol", "_length", &found.symbol_length},
      {"Symbol", "_body", &found.symbol_body},
  };
  if (!ReadFieldOffsets(*tables, fields) ||
      !tables->TypeSize("ConstantPool", &found.pool_header_bytes)) {
    return false;
  }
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
  if (out_size <= 0) return false;
  const size_t size = static_cast<size_t>(out_size);
  char klass[kNameBytes];
  char name[kNameBytes];
  char signature[kNameBytes];
  if (!crash_code_table::Find(pc, &owner)) {
    // Code the table was not told of: the code heaps name it, a compiled method by its record.
    char blob[crash_code_table::Owner::kNameBytes];
    uintptr_t method = 0;
    if (!NameCodeBlob(reinterpret_cast<uintptr_t>(pc), blob, sizeof blob, &method)) return false;
    if (method == 0) {
      snprintf(out, size, "JVM generated: %s", blob);
    } else if (offsets_ready.load(std::memory_order_acquire) &&
               NameMethodRecord(method, klass, name, signature)) {
      snprintf(out, size, "Java compiled: %s.%s%s", klass, name, signature);
    } else {
      snprintf(out, size, "Java compiled: (method record %p)", reinterpret_cast<void*>(method));
    }
    return true;
  }
  if (owner.method == nullptr) {
    snprintf(out, size, "JVM generated: %s", owner.name);
    return true;
  }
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
