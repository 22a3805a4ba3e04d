/*
 * Implements the fake JVMTI and JNI environments as plain functions placed in the two function
 * tables. A call on either environment goes through its table to a function here, which reads its
 * answer from the FakeMethod whose address it was given as method or class. The functions keep
 * their counts in the live FakeJvmti, reached through a file-level pointer that the constructor
 * sets and the destructor clears. Calls are therefore valid only while that object exists.
 */
#include "javaprofiler/testing/fake_jvmti.h"

#include <cstdlib>
#include <cstring>

namespace vornel {
namespace javaprofiler {
namespace fakes {
namespace {

// The table entries are plain functions without room for a context, so they find the fake here. A
// second instance would take over the counting from the first.
FakeJvmti* current = nullptr;

// Accepts both jmethodID and jclass, since either is the address of the FakeMethod.
FakeMethod* MethodOf(const void* id) {
  return const_cast<FakeMethod*>(static_cast<const FakeMethod*>(id));
}

// Uses malloc because Deallocate releases with free. The extra byte carries the terminating zero.
char* Copy(const std::string& text) {
  ++current->allocated;
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The memory is freed and counted even when an error is scripted, so a test can make the call fail
// without leaking.
jvmtiError JNICALL Deallocate(jvmtiEnv*, unsigned char* memory) {
  ++current->deallocated;
  free(memory);
  return current->deallocate_error;
}

// On a scripted error the output is left unwritten, as in the functions below, so a caller must
// look at the result before using it.
jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv*, jmethodID method, jclass* out) {
  if (MethodOf(method)->declaring_class_error != JVMTI_ERROR_NONE) {
    return MethodOf(method)->declaring_class_error;
  }
  *out = reinterpret_cast<jclass>(method);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetSourceFileName(jvmtiEnv*, jclass klass, char** out) {
  const FakeMethod* m = MethodOf(klass);
  if (m->source_file_error != JVMTI_ERROR_NONE) return m->source_file_error;
  *out = Copy(m->source_file);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetClassSignature(jvmtiEnv*, jclass klass, char** out, char** generic) {
  if (generic != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;  // never asked for
  const FakeMethod* m = MethodOf(klass);
  if (m->class_signature_error != JVMTI_ERROR_NONE) return m->class_signature_error;
  *out = Copy(m->class_signature);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetMethodName(jvmtiEnv*, jmethodID method, char** name, char** signature,
                                 char** generic) {
  // Counted before any error return, so failed attempts show in the total too.
  ++current->method_name_calls;
  if (generic != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
  const FakeMethod* m = MethodOf(method);
  if (m->name_error != JVMTI_ERROR_NONE) return m->name_error;
  *name = Copy(m->name);
  *signature = Copy(m->signature);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL GetLineNumberTable(jvmtiEnv*, jmethodID method, jint* count,
                                      jvmtiLineNumberEntry** table) {
  ++current->line_table_calls;
  const FakeMethod* m = MethodOf(method);
  if (m->lines_error != JVMTI_ERROR_NONE) return m->lines_error;
  // An empty table is still an allocation that the caller has to release. The size below has one
  // spare entry, so malloc is not asked for zero bytes.
  ++current->allocated;
  *count = static_cast<jint>(m->lines.size());
  *table = static_cast<jvmtiLineNumberEntry*>(
      malloc(sizeof(jvmtiLineNumberEntry) * (m->lines.size() + 1)));
  // The data pointer of an empty vector may be null, which memcpy does not allow even for a length
  // of zero.
  if (!m->lines.empty()) {
    memcpy(*table, m->lines.data(), sizeof(jvmtiLineNumberEntry) * m->lines.size());
  }
  return JVMTI_ERROR_NONE;
}

// A class has one method, the one whose address it is.
jvmtiError JNICALL GetClassMethods(jvmtiEnv*, jclass klass, jint* count, jmethodID** methods) {
  ++current->allocated;
  *count = 1;
  *methods = static_cast<jmethodID*>(malloc(sizeof(jmethodID)));
  (*methods)[0] = reinterpret_cast<jmethodID>(klass);
  return JVMTI_ERROR_NONE;
}

// Only counts: the reference is the address of a FakeMethod that the test owns, so there is
// nothing to free.
void JNICALL DeleteLocalRef(JNIEnv*, jobject) { ++current->deleted_refs; }

}  // namespace

FakeJvmti::FakeJvmti() {
  current = this;
  // Entries not set here stay null from the member initializer. Code under test that starts to use
  // another JVMTI or JNI function needs an entry added first, or the call goes through a null
  // pointer.
  functions_.Deallocate = Deallocate;
  functions_.GetMethodDeclaringClass = GetMethodDeclaringClass;
  functions_.GetSourceFileName = GetSourceFileName;
  functions_.GetClassSignature = GetClassSignature;
  functions_.GetMethodName = GetMethodName;
  functions_.GetLineNumberTable = GetLineNumberTable;
  functions_.GetClassMethods = GetClassMethods;
  // The environments point at tables inside this same object, which is why a FakeJvmti cannot be
  // copied.
  jvmti_.functions = &functions_;
  jni_functions_.DeleteLocalRef = DeleteLocalRef;
  jni_.functions = &jni_functions_;
}

FakeJvmti::~FakeJvmti() { current = nullptr; }

}  // namespace fakes
}  // namespace javaprofiler
}  // namespace vornel
