/*
 * Diverts a JVMTI environment's calls to static functions that count them, and can fail or answer
 * some, before handing them to the JVM. The constructor builds a changed copy of the function
 * table and installs it in the environment; the destructor undoes this. The static functions find
 * their spy through one shared atomic pointer, which must be set for as long as the changed table
 * is installed. They forward through the saved table, since going through the environment would
 * lead back to themselves.
 */
#include <cstring>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/capture_jvmti_spy.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::testing {

namespace {
// JVMTI entries receive the environment but no user data, so this pointer is how they reach the
// counters and settings.
std::atomic<CaptureJvmtiSpy*> active_capture_spy{nullptr};
}  // namespace

// The comma expression runs DebuggerTestEnv() before jvmti() and drops its result.
CaptureJvmtiSpy::CaptureJvmtiSpy()
    : env_((DebuggerTestEnv(), jvmti())), jvm_functions_(env_->functions) {
  // Set before the table is installed, because the entries dereference the pointer without a null
  // check. The exchange also detects a second live spy.
  REQUIRE(active_capture_spy.exchange(this) == nullptr);
  // Copying the whole table keeps the JVM's own pointers in the entries that are not replaced
  // below.
  functions_ = *jvm_functions_;
  functions_.GetMethodName = &CaptureJvmtiSpy::GetMethodName;
  functions_.GetMethodDeclaringClass = &CaptureJvmtiSpy::GetMethodDeclaringClass;
  functions_.GetSourceFileName = &CaptureJvmtiSpy::GetSourceFileName;
  functions_.GetLineNumberTable = &CaptureJvmtiSpy::GetLineNumberTable;
  functions_.GetLocalVariableTable = &CaptureJvmtiSpy::GetLocalVariableTable;
  functions_.GetLocalInt = &CaptureJvmtiSpy::GetLocalInt;
  functions_.GetLocalLong = &CaptureJvmtiSpy::GetLocalLong;
  functions_.GetLocalFloat = &CaptureJvmtiSpy::GetLocalFloat;
  functions_.GetLocalDouble = &CaptureJvmtiSpy::GetLocalDouble;
  functions_.GetLocalObject = &CaptureJvmtiSpy::GetLocalObject;
  env_->functions = &functions_;
}

CaptureJvmtiSpy::~CaptureJvmtiSpy() {
  // The table goes back before the pointer is cleared, so new calls stop arriving first. Calls
  // already inside an entry are not waited for; they must have ended by now.
  env_->functions = jvm_functions_;
  active_capture_spy = nullptr;
}

jvmtiError JNICALL CaptureJvmtiSpy::GetMethodName(jvmtiEnv* env, jmethodID method, char** name,
                                                  char** signature, char** generic) {
  CaptureJvmtiSpy* self = active_capture_spy.load();
  ++self->method_name_calls;
  // Loaded once, so the value tested is the value returned even if a test changes it meanwhile.
  // The output pointers stay unwritten on this path.
  const jvmtiError error = self->method_name_error.load();
  if (error != JVMTI_ERROR_NONE) return error;
  return self->jvm_functions_->GetMethodName(env, method, name, signature, generic);
}

jvmtiError JNICALL CaptureJvmtiSpy::GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method,
                                                            jclass* declaring_class) {
  CaptureJvmtiSpy* self = active_capture_spy.load();
  ++self->declaring_class_calls;
  // The setting is null by default, so without the null check a null method would match it instead
  // of reaching the JVM.
  if (method != nullptr && method == self->failing_declaring_class.load()) {
    return JVMTI_ERROR_INVALID_METHODID;
  }
  return self->jvm_functions_->GetMethodDeclaringClass(env, method, declaring_class);
}

jvmtiError JNICALL CaptureJvmtiSpy::GetSourceFileName(jvmtiEnv* env, jclass klass, char** name) {
  CaptureJvmtiSpy* self = active_capture_spy.load();
  ++self->source_file_calls;
  return self->jvm_functions_->GetSourceFileName(env, klass, name);
}

jvmtiError JNICALL CaptureJvmtiSpy::GetLineNumberTable(jvmtiEnv* env, jmethodID method, jint* count,
                                                       jvmtiLineNumberEntry** table) {
  CaptureJvmtiSpy* self = active_capture_spy.load();
  ++self->line_table_calls;
  // An injected error takes precedence over the prepared table.
  const jvmtiError error = self->line_table_error.load();
  if (error != JVMTI_ERROR_NONE) return error;
  if (!self->answer_line_table.load()) {
    return self->jvm_functions_->GetLineNumberTable(env, method, count, table);
  }
  const size_t bytes = self->line_table.size() * sizeof(jvmtiLineNumberEntry);
  unsigned char* memory = nullptr;
  // The copy comes from the JVM's allocator because JVMTI callers free the table with Deallocate.
  const jvmtiError allocated =
      self->jvm_functions_->Allocate(env, static_cast<jlong>(bytes), &memory);
  if (allocated != JVMTI_ERROR_NONE) return allocated;
  // An empty table may have null pointers on both sides, which memcpy must not be given even for
  // zero bytes.
  if (bytes > 0) std::memcpy(memory, self->line_table.data(), bytes);
  *count = static_cast<jint>(self->line_table.size());
  *table = reinterpret_cast<jvmtiLineNumberEntry*>(memory);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL CaptureJvmtiSpy::GetLocalVariableTable(jvmtiEnv* env, jmethodID method,
                                                          jint* count,
                                                          jvmtiLocalVariableEntry** table) {
  CaptureJvmtiSpy* self = active_capture_spy.load();
  ++self->local_table_calls;
  const jvmtiError error = self->local_table_error.load();
  if (error != JVMTI_ERROR_NONE) return error;
  return self->jvm_functions_->GetLocalVariableTable(env, method, count, table);
}

// The GetLocal* entries: counted, then the JVM's.
#define CAPTURE_SPY_LOCAL_READ(Name, Type)                                                  \
  jvmtiError JNICALL CaptureJvmtiSpy::Name(jvmtiEnv* env, jthread thread, jint depth,       \
                                           jint slot, Type* value) {                        \
    CaptureJvmtiSpy* self = active_capture_spy.load();                                      \
    ++self->local_read_calls;                                                               \
    return self->jvm_functions_->Name(env, thread, depth, slot, value);                     \
  }
// All five reads share the one counter, whatever the type of the variable.
CAPTURE_SPY_LOCAL_READ(GetLocalInt, jint)
CAPTURE_SPY_LOCAL_READ(GetLocalLong, jlong)
CAPTURE_SPY_LOCAL_READ(GetLocalFloat, jfloat)
CAPTURE_SPY_LOCAL_READ(GetLocalDouble, jdouble)
CAPTURE_SPY_LOCAL_READ(GetLocalObject, jobject)
#undef CAPTURE_SPY_LOCAL_READ

}  // namespace zuraradi::zuvo::testing
