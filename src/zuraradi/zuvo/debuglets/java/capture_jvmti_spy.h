// For tests: counts the JVMTI metadata queries of the debugger's environment and fails or answers
// some of them on demand. While a CaptureJvmtiSpy lives, the environment of jvmti() points at a
// copy of its function table whose GetMethodName, GetMethodDeclaringClass, GetSourceFileName,
// GetLineNumberTable and GetLocalVariableTable entries count the call and then fail, answer or
// forward to the JVM, and whose GetLocalInt, GetLocalLong, GetLocalFloat, GetLocalDouble and
// GetLocalObject entries count the call and forward it; destruction points it back at the JVM's
// own table. One at a time.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_JVMTI_SPY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_JVMTI_SPY_H_

#include <jvmti.h>

#include <atomic>
#include <vector>

namespace zuraradi::zuvo::testing {

class CaptureJvmtiSpy {
 public:
  // Wraps the present jvmti() (the test JVM must exist).
  CaptureJvmtiSpy();
  ~CaptureJvmtiSpy();
  CaptureJvmtiSpy(const CaptureJvmtiSpy&) = delete;
  CaptureJvmtiSpy& operator=(const CaptureJvmtiSpy&) = delete;

  // Calls made so far, failed ones included.
  std::atomic<int> method_name_calls{0};
  std::atomic<int> declaring_class_calls{0};
  std::atomic<int> source_file_calls{0};
  std::atomic<int> line_table_calls{0};
  std::atomic<int> local_table_calls{0};
  std::atomic<int> local_read_calls{0};  // the GetLocal* reads of one variable

  // GetMethodDeclaringClass of this method fails with JVMTI_ERROR_INVALID_METHODID.
  std::atomic<jmethodID> failing_declaring_class{nullptr};
  // When not JVMTI_ERROR_NONE, the call returns this error without reaching the JVM.
  std::atomic<jvmtiError> method_name_error{JVMTI_ERROR_NONE};
  std::atomic<jvmtiError> line_table_error{JVMTI_ERROR_NONE};
  std::atomic<jvmtiError> local_table_error{JVMTI_ERROR_NONE};
  // When set, GetLineNumberTable answers a copy of `line_table` for every method.
  std::atomic<bool> answer_line_table{false};
  std::vector<jvmtiLineNumberEntry> line_table;

 private:
  static jvmtiError JNICALL GetMethodName(jvmtiEnv* env, jmethodID method, char** name,
                                          char** signature, char** generic);
  static jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method,
                                                    jclass* declaring_class);
  static jvmtiError JNICALL GetSourceFileName(jvmtiEnv* env, jclass klass, char** name);
  static jvmtiError JNICALL GetLineNumberTable(jvmtiEnv* env, jmethodID method, jint* count,
                                               jvmtiLineNumberEntry** table);
  static jvmtiError JNICALL GetLocalVariableTable(jvmtiEnv* env, jmethodID method, jint* count,
                                                  jvmtiLocalVariableEntry** table);
  static jvmtiError JNICALL GetLocalInt(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                        jint* value);
  static jvmtiError JNICALL GetLocalLong(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                         jlong* value);
  static jvmtiError JNICALL GetLocalFloat(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                          jfloat* value);
  static jvmtiError JNICALL GetLocalDouble(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                           jdouble* value);
  static jvmtiError JNICALL GetLocalObject(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                           jobject* value);

  jvmtiEnv* const env_;
  const jvmtiInterface_1_* const jvm_functions_;
  jvmtiInterface_1_ functions_;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_JVMTI_SPY_H_
