/*
 * Records where the JVM has put each compiled method's code and answers queries of the form
 * class.method, either with disassembled bytecode as text or with the compiled code as one record.
 * The load and unload callbacks fill and prune tables guarded by mutex_, but ignore events until
 * Enable has run. The first machine-code query that matches a method calls Enable, which has the
 * JVM replay the loads already made, and then reads the tables. Bytecode queries ask JVMTI
 * directly and need no recording. Both kinds resolve the name through the same lookup, which can
 * yield several overloads.
 */
#include "vurevured/java/agent/codez_monitor.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/log_severity.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "file/base/options.h"
#include "file/memfile/mutable_str_file.h"
#include "file/recordio/record_writer.h"
#include "javaprofiler/frame_names.h"
#include "util/java/jni_helper.h"
#include "util/java/jvmti_helper.h"
#include "vurevured/java/agent/codez.msg.h"
#include "vurevured/java/agent/disasm_bytecode.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {
namespace {

// The access flag ACC_SYNCHRONIZED of the class file format, as JVMTI returns it among a method's
// modifiers.
constexpr jint kAccSynchronized = 0x20;
// These texts are appended to the reply and not logged, so whoever sent the query sees them.
constexpr char kMethodNotFound[] = "Error: method not found\n";
constexpr char kNoBytecode[] = "Error: failed to obtain bytecode.\n\n";
constexpr char kNoConstantPool[] = "Error: failed to obtain constant pool.\n\n";
// The in-memory file the record writer writes the machine-code record into.
constexpr char kRecordFileName[] = "one_code";

// Frees JVMTI memory, which must succeed.
void CodezDeallocate(jvmtiEnv* jvmti, void* memory) {
  // Null is accepted, so a caller need not check first. A failed release ends the process.
  if (memory == nullptr) return;
  const jvmtiError err = jvmti->Deallocate(static_cast<unsigned char*>(memory));
  CHECK(err == JVMTI_ERROR_NONE);
}

}  // namespace

namespace internal {

// Reads this process's own memory through the kernel, so an address that is no longer mapped gives
// an error instead of a crash. The result is all or nothing: out is empty after a failure, and a
// size of zero or less succeeds with an empty out.
bool CopyProcessMemory(const void* address, int64_t size, std::string* out) {
  out->clear();
  if (size <= 0) return true;
  out->resize(static_cast<size_t>(size));
  const pid_t self = getpid();
  int64_t copied = 0;
  while (copied < size) {
    // Both ranges move on by what has been copied. If a first call returned 4096 of 10000 bytes,
    // the next would ask for the remaining 5904 at offset 4096.
    iovec local{out->data() + copied, static_cast<size_t>(size - copied)};
    iovec remote{const_cast<char*>(static_cast<const char*>(address)) + copied,
                 static_cast<size_t>(size - copied)};
    const ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, because copied would not advance and the loop would not end.
    // errno is looked at only for a negative result, where it is valid.
    if (n <= 0) {
      // These two errors mean that the call is missing or forbidden here, so later copies would
      // fail as well and one warning is enough. Other errors are not logged.
      if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        LOG_FIRST_N(WARNING, 1) << "Cannot copy compiled code: process_vm_readv: "
                                << std::strerror(errno);
      }
      out->clear();
      return false;
    }
    copied += n;
  }
  return true;
}

}  // namespace internal

CodezMonitor::CodezMonitor(jvmtiEnv* jvmti) : jvmti_(jvmti) {}

CodezMonitor::~CodezMonitor() = default;

// The method leads to its newest code address, and that address leads to the size and the location
// map. A recompiled method simply gets a new address, while the entries of the older code stay
// until its unload arrives. A null map or a length of zero or less is recorded as length 0.
void CodezMonitor::OnCompiledMethodLoad(jmethodID method, jint code_size,
                                        const void* code_address, jint map_length,
                                        const jvmtiAddrLocationMap* map) {
  if (!enabled()) return;
  const int32_t length = map != nullptr && map_length > 0 ? map_length : 0;
  core::MutexLock lock(&mutex_);
  method_code_[method] = code_address;
  code_sizes_[code_address] = code_size;
  location_map_lengths_[code_address] = length;
  // The entries are copied because the JVM's array is valid only during the callback. Without a
  // map, any old one is erased, since the address may have held other code before.
  if (length > 0) {
    location_maps_[code_address].assign(map, map + length);
  } else {
    location_maps_.erase(code_address);
  }
}

void CodezMonitor::OnCompiledMethodUnload(jmethodID method, const void* code_address) {
  if (!enabled()) return;
  core::MutexLock lock(&mutex_);
  code_sizes_.erase(code_address);
  location_map_lengths_.erase(code_address);
  location_maps_.erase(code_address);
  // An unload of a method's older code leaves its newer code recorded.
  auto it = method_code_.find(method);
  // With code loaded at A and then at B, the unload of A removes A's size and map but must leave
  // the method pointing to B.
  if (it != method_code_.end() && it->second == code_address) method_code_.erase(it);
}

// The flag is set first because the load callback drops events while it is off, replayed ones
// included. The lock is enable_mutex_ and not mutex_, which the callback takes: holding that one
// during the replay would deadlock.
void CodezMonitor::Enable() {
  core::MutexLock lock(&enable_mutex_);
  // A second caller waits for the lock until the first one's replay is over, so it also finds the
  // tables filled.
  if (enabled()) return;
  enabled_.store(true, std::memory_order_release);
  // The loads from here on (the agent's own events wait for a first user).
  if (PersistentData* data = PersistentData::GetData()) data->EnsureCodeEvents();
  // The JVM delivers the replayed loads before GenerateEvents returns, so this query sees them.
  const jvmtiError err = jvmti_->GenerateEvents(JVMTI_EVENT_COMPILED_METHOD_LOAD);
  if (err != JVMTI_ERROR_NONE) {
    util::java::LoggingJvmtiHelper(jvmti_, core::LogSeverity::kInfo)
        .JvmtiFail("GenerateEvents", err);
  }
}

// Splits at the last dot: a.B.run looks up class a/B and its methods named run. A text without a
// dot serves as both class and method name. If the class is not found, klass and methods stay
// untouched, which callers see as an empty list.
void CodezMonitor::GetMethodIdsByName(JNIEnv* env, const char* query,
                                      util::java::ScopedLocalRef<jclass>* klass,
                                      std::vector<jmethodID>* methods) {
  const std::string_view text(query);
  const size_t dot = text.rfind('.');
  std::string class_name(dot == std::string_view::npos ? text : text.substr(0, dot));
  const std::string_view method_name =
      dot == std::string_view::npos ? text : text.substr(dot + 1);
  // JNI's FindClass expects slashes between the packages.
  for (char& c : class_name) {
    if (c == '.') c = '/';
  }
  util::java::IgnoreFailureJniHelper jni(env);
  util::java::ScopedLocalRef<jclass> found = jni.FindClass(class_name.c_str());
  if (found == nullptr) return;

  util::java::LoggingJvmtiHelper jvmti(jvmti_, core::LogSeverity::kInfo);
  util::java::ScopedJvmtiArray<jmethodID> declared = jvmti.GetClassMethods(found.get());
  for (jint i = 0; i < declared.size(); ++i) {
    // Overloads share a name, so more than one method may be added. The JVMTI list has only
    // methods the class itself declares, not inherited ones.
    if (MethodNameEquals(declared[i], method_name)) methods->push_back(declared[i]);
  }
  *klass = std::move(found);
}

bool CodezMonitor::MethodNameEquals(jmethodID method, std::string_view name) {
  char* method_name = nullptr;
  const jvmtiError err = jvmti_->GetMethodName(method, &method_name, nullptr, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    util::java::LoggingJvmtiHelper(jvmti_, core::LogSeverity::kInfo)
        .JvmtiFail("GetMethodName", err, method);
    return false;
  }
  if (method_name == nullptr) return false;
  // Compared before the release below, since the view points into JVMTI's memory.
  const bool equal = std::string_view(method_name) == name;
  CodezDeallocate(jvmti_, method_name);
  return equal;
}

// Leaves signature unchanged when it returns false. On success the raw descriptor is copied,
// JVMTI's memory is released, and the copy is rewritten in place into readable form.
bool CodezMonitor::GetSignature(jmethodID method, std::string* signature) {
  char* raw = nullptr;
  const jvmtiError err = jvmti_->GetMethodName(method, nullptr, &raw, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    util::java::LoggingJvmtiHelper(jvmti_, core::LogSeverity::kInfo)
        .JvmtiFail("GetMethodSignature", err, method);
    return false;
  }
  if (raw == nullptr) return false;
  signature->assign(raw);
  CodezDeallocate(jvmti_, raw);
  vornel::javaprofiler::PrettyPrintSignature(signature);
  return true;
}

void CodezMonitor::AppendSignature(jmethodID method, std::string* out) {
  std::string signature;
  if (!GetSignature(method, &signature)) return;
  out->append(signature);
  out->append("\n");
}

void CodezMonitor::AppendBytecode(jmethodID method, const util::java::ScopedLocalRef<jclass>& klass,
                                  std::string* out) {
  // A native or abstract method has no bytecode: no error of the query's.
  constexpr jint kNoCode = 0x0100 | 0x0400;  // ACC_NATIVE | ACC_ABSTRACT
  jint modifiers = 0;
  // The mask is 0x0500, so a public abstract method, 0x0401, matches through 0x0400. Answering
  // here avoids the error that the helper below would log. If the modifiers cannot be read, the
  // bytecode is tried anyway.
  if (jvmti_->GetMethodModifiers(method, &modifiers) == JVMTI_ERROR_NONE &&
      (modifiers & kNoCode) != 0) {
    out->append(kNoBytecode);
    return;
  }
  util::java::LoggingJvmtiHelper jvmti(jvmti_, core::LogSeverity::kError);
  util::java::ScopedJvmtiArray<unsigned char> bytecode = jvmti.GetBytecodes(method);
  if (bytecode.get() == nullptr || bytecode.size() == 0) {
    out->append(kNoBytecode);
    return;
  }
  // The pool belongs to the class, not the method; the disassembler needs it because instructions
  // name their constants by index.
  util::java::ScopedJvmtiConstantPool pool = jvmti.GetConstantPool(klass.get());
  if (pool.entry_count == 0) {
    out->append(kNoConstantPool);
    return;
  }
  disasm_bytecode::DisassembleBytecode(out, pool.entry_count, pool.bytes.size(), pool.bytes.get(),
                                       bytecode.get(), bytecode.size());
  out->append("\n");
}

void CodezMonitor::DumpByteCode(JNIEnv* env, const char* query, std::string* out) {
  util::java::ScopedLocalRef<jclass> klass(nullptr, util::java::LocalRefDeleter(env));
  std::vector<jmethodID> methods;
  GetMethodIdsByName(env, query, &klass, &methods);
  // Covers both an unknown class and a class without a method of that name.
  if (methods.empty()) {
    out->append(kMethodNotFound);
    return;
  }
  for (jmethodID method : methods) {
    out->append(query);
    jint modifiers = 0;
    const jvmtiError err = jvmti_->GetMethodModifiers(method, &modifiers);
    if (err != JVMTI_ERROR_NONE) {
      util::java::LoggingJvmtiHelper(jvmti_, core::LogSeverity::kInfo)
          .JvmtiFail("GetMethodModifiers", err, method);
    }
    // If the modifiers could not be read, the method is listed without the word synchronized.
    out->append(err == JVMTI_ERROR_NONE && (modifiers & kAccSynchronized) != 0 ? " : synchronized "
                                                                                 : " : ");
    AppendSignature(method, out);
    AppendBytecode(method, klass, out);
  }
}

void CodezMonitor::DumpMachineCode(JNIEnv* env, const char* query, std::string* out) {
  util::java::ScopedLocalRef<jclass> klass(nullptr, util::java::LocalRefDeleter(env));
  std::vector<jmethodID> methods;
  GetMethodIdsByName(env, query, &klass, &methods);
  // A query that matches nothing does not turn recording on. No lock may be held here, because the
  // replay needs mutex_.
  if (!methods.empty()) Enable();

  CodezMethodQueryResults results;
  results.set_method_name(query);
  results.set_lp64(true);
  for (jmethodID method : methods) {
    std::string signature;
    if (!GetSignature(method, &signature)) continue;
    Method* entry = results.add_methods();
    entry->set_signature(signature);
    // Taken anew for each method and held while its bytes are copied, so the unload callback
    // cannot drop the entries in the middle.
    core::MutexLock lock(&mutex_);
    auto code = method_code_.find(method);
    const void* address = code != method_code_.end() ? code->second : nullptr;
    // A method without recorded code stays in the reply with its signature alone.
    if (address == nullptr) continue;
    auto size = code_sizes_.find(address);
    if (size != code_sizes_.end()) {
      // The result is not checked: after a failed copy the machine code is empty, while the
      // address and locations are still reported.
      internal::CopyProcessMemory(address, size->second, entry->mutable_machine_code());
    }
    entry->set_base_address(static_cast<int64_t>(reinterpret_cast<uintptr_t>(address)));
    auto length = location_map_lengths_.find(address);
    auto map = location_maps_.find(address);
    if (length == location_map_lengths_.end() || map == location_maps_.end()) continue;
    const int32_t entries = std::min(length->second, static_cast<int32_t>(map->second.size()));
    for (int32_t i = 0; i < entries; ++i) {
      Location* location = entry->add_location_list();
      location->set_memory_address(
          static_cast<int64_t>(reinterpret_cast<uintptr_t>(map->second[i].start_address)));
      location->set_method_location(map->second[i].location);
    }
  }

  // The record goes straight into out, which the file does not own, so out must outlive the
  // writer.
  recordio::RecordWriter writer(MutableStringFile(kRecordFileName, out, DO_NOT_TAKE_OWNERSHIP));
  if (writer.WriteProtocolMessageInternal(results, /*wait=*/true, nullptr) !=
      recordio::RecordWriter::DONE) {
    LOG(ERROR) << "Failed to write the compiled code of " << query;
  }
  // A failed write is only logged, but a failed close ends the process.
  CHECK_OK(writer.CloseWithStatus(file::Defaults()));
}

}  // namespace vurevured_java_agent
