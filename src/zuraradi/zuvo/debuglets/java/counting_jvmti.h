// For tests: counts, and fails on demand, the JVMTI calls SetBreakpoint, ClearBreakpoint and
// GetClassSignature of the debugger's environment, and counts its reads of primitive locals
// (GetLocalInt, GetLocalLong, GetLocalFloat, GetLocalDouble). While a CountingJvmti lives, the
// environment of jvmti() points at a copy of its function table in which those entries count the
// call and then fail or forward to the JVM; destruction points it back at the JVM's own table. One
// at a time.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_COUNTING_JVMTI_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_COUNTING_JVMTI_H_

#include <jvmti.h>

#include <atomic>

namespace zuraradi::zuvo::testing {

class CountingJvmti {
 public:
  // Wraps the present jvmti() (the test JVM must exist).
  CountingJvmti();
  ~CountingJvmti();
  CountingJvmti(const CountingJvmti&) = delete;
  CountingJvmti& operator=(const CountingJvmti&) = delete;

  // The JVM's own SetBreakpoint and ClearBreakpoint, neither counted nor failed.
  jvmtiError real_set_breakpoint(jmethodID method, jlocation location) const {
    return jvm_functions_->SetBreakpoint(env_, method, location);
  }
  jvmtiError real_clear_breakpoint(jmethodID method, jlocation location) const {
    return jvm_functions_->ClearBreakpoint(env_, method, location);
  }

  // Calls made so far, failed ones included.
  std::atomic<int> set_breakpoint_calls{0};
  std::atomic<int> clear_breakpoint_calls{0};
  std::atomic<int> get_class_signature_calls{0};
  std::atomic<int> get_primitive_local_calls{0};
  // When not JVMTI_ERROR_NONE, the call returns this error without reaching the JVM.
  std::atomic<jvmtiError> set_breakpoint_error{JVMTI_ERROR_NONE};
  std::atomic<jvmtiError> clear_breakpoint_error{JVMTI_ERROR_NONE};
  std::atomic<jvmtiError> get_class_signature_error{JVMTI_ERROR_NONE};

 private:
  static jvmtiError JNICALL SetBreakpoint(jvmtiEnv* env, jmethodID method, jlocation location);
  static jvmtiError JNICALL ClearBreakpoint(jvmtiEnv* env, jmethodID method, jlocation location);
  static jvmtiError JNICALL GetClassSignature(jvmtiEnv* env, jclass klass, char** signature,
                                              char** generic);
  static jvmtiError JNICALL GetLocalInt(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                        jint* value);
  static jvmtiError JNICALL GetLocalLong(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                         jlong* value);
  static jvmtiError JNICALL GetLocalFloat(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                          jfloat* value);
  static jvmtiError JNICALL GetLocalDouble(jvmtiEnv* env, jthread thread, jint depth, jint slot,
                                           jdouble* value);

  jvmtiEnv* const env_;
  const jvmtiInterface_1_* const jvm_functions_;
  jvmtiInterface_1_ functions_;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_COUNTING_JVMTI_H_
