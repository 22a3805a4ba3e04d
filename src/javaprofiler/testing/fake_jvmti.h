// Test support: a JVMTI environment (and the JNI environment that releases class references)
// answering from scripted methods. A jmethodID is the address of a FakeMethod, and the declaring
// class of a method is the same address. Every string and table it hands out is counted, as is
// every release. One FakeJvmti is alive at a time.
#ifndef JAVAPROFILER_TESTING_FAKE_JVMTI_H_
#define JAVAPROFILER_TESTING_FAKE_JVMTI_H_

#include <jni.h>
#include <jvmti.h>

#include <string>
#include <vector>

namespace vornel {
namespace javaprofiler {
namespace fakes {

struct FakeMethod {
  std::string class_signature = "Lcom/example/Foo;";
  std::string source_file = "Foo.java";
  std::string name = "bar";
  std::string signature = "(ILjava/lang/String;)V";
  std::vector<jvmtiLineNumberEntry> lines;  // (start, line)
  jvmtiError declaring_class_error = JVMTI_ERROR_NONE;
  jvmtiError source_file_error = JVMTI_ERROR_NONE;
  jvmtiError class_signature_error = JVMTI_ERROR_NONE;
  jvmtiError name_error = JVMTI_ERROR_NONE;
  jvmtiError lines_error = JVMTI_ERROR_NONE;

  jmethodID id() { return reinterpret_cast<jmethodID>(this); }
};

class FakeJvmti {
 public:
  FakeJvmti();
  ~FakeJvmti();
  FakeJvmti(const FakeJvmti&) = delete;
  FakeJvmti& operator=(const FakeJvmti&) = delete;

  jvmtiEnv* jvmti() { return &jvmti_; }
  JNIEnv* jni() { return &jni_; }

  int allocated = 0;
  int deallocated = 0;
  int deleted_refs = 0;
  int line_table_calls = 0;
  int method_name_calls = 0;
  jvmtiError deallocate_error = JVMTI_ERROR_NONE;

 private:
  jvmtiInterface_1_ functions_ = {};
  _jvmtiEnv jvmti_;
  JNINativeInterface_ jni_functions_ = {};
  JNIEnv_ jni_;
};

}  // namespace fakes
}  // namespace javaprofiler
}  // namespace vornel

#endif  // JAVAPROFILER_TESTING_FAKE_JVMTI_H_
