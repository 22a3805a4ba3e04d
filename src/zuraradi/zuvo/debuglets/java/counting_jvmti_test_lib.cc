/*
 * Swaps the function table of the JVMTI environment for a copy whose chosen entries point at
 * static counting functions. Each of these finds the living CountingJvmti through one global
 * pointer, bumps its counter and then calls the JVM through the saved table. The breakpoint and
 * signature functions can first return an error set by the test. The constructor sets the pointer
 * before it installs the table, and the destructor undoes the two in reverse order.
 */
#include "zuraradi/zuvo/debuglets/java/counting_jvmti.h"

#include <atomic>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::testing {

namespace {
// Table entries are plain function pointers that receive the environment but no object, so the
// static functions reach their counters through this.
std::atomic<CountingJvmti*> active_counting_jvmti{nullptr};
}  // namespace

// The comma expression runs DebuggerTestEnv() before jvmti() is read. The JVM's table is saved
// here, before the body replaces it.
CountingJvmti::CountingJvmti()
    : env_((DebuggerTestEnv(), jvmti())), jvm_functions_(env_->functions) {
  // A non-null old value means another instance is still alive, whose table would then be saved as
  // the JVM's own.
  REQUIRE(active_counting_jvmti.exchange(this) == nullptr);
  // Copies the whole table, so entries not replaced below still lead straight to the JVM.
  functions_ = *jvm_functions_;
  functions_.SetBreakpoint = &CountingJvmti::SetBreakpoint;
  functions_.ClearBreakpoint = &CountingJvmti::ClearBreakpoint;
  functions_.GetClassSignature = &CountingJvmti::GetClassSignature;
  functions_.GetLocalInt = &CountingJvmti::GetLocalInt;
  functions_.GetLocalLong = &CountingJvmti::GetLocalLong;
  functions_.GetLocalFloat = &CountingJvmti::GetLocalFloat;
  functions_.GetLocalDouble = &CountingJvmti::GetLocalDouble;
  // Comes last: from here on calls arrive at the functions above, which need a complete table and
  // a set pointer.
  env_->functions = &functions_;
}

CountingJvmti::~CountingJvmti() {
  // The table goes back before the pointer is cleared; in the other order a call in between would
  // load null.
  env_->functions = jvm_functions_;
  active_counting_jvmti = nullptr;
}

jvmtiError JNICALL CountingJvmti::SetBreakpoint(jvmtiEnv* env, jmethodID method,
                                                jlocation location) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->set_breakpoint_calls;
  // Read once, so the value tested is the value returned even if the test changes it meanwhile.
  const jvmtiError error = self->set_breakpoint_error.load();
  if (error != JVMTI_ERROR_NONE) return error;
  // Goes through the saved table; calling through `env` would land in this function again.
  return self->jvm_functions_->SetBreakpoint(env, method, location);
}

jvmtiError JNICALL CountingJvmti::ClearBreakpoint(jvmtiEnv* env, jmethodID method,
                                                  jlocation location) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->clear_breakpoint_calls;
  const jvmtiError error = self->clear_breakpoint_error.load();
  if (error != JVMTI_ERROR_NONE) return error;
  return self->jvm_functions_->ClearBreakpoint(env, method, location);
}

jvmtiError JNICALL CountingJvmti::GetClassSignature(jvmtiEnv* env, jclass klass,
                                                    char** signature, char** generic) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->get_class_signature_calls;
  const jvmtiError error = self->get_class_signature_error.load();
  // On a forced error `signature` and `generic` are left unwritten.
  if (error != JVMTI_ERROR_NONE) return error;
  return self->jvm_functions_->GetClassSignature(env, klass, signature, generic);
}

// The four readers of primitive locals share one counter, so an int read and a double read add 2.
// They have no forced error.
jvmtiError JNICALL CountingJvmti::GetLocalInt(jvmtiEnv* env, jthread thread, jint depth,
                                              jint slot, jint* value) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->get_primitive_local_calls;
  return self->jvm_functions_->GetLocalInt(env, thread, depth, slot, value);
}

jvmtiError JNICALL CountingJvmti::GetLocalLong(jvmtiEnv* env, jthread thread, jint depth,
                                               jint slot, jlong* value) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->get_primitive_local_calls;
  return self->jvm_functions_->GetLocalLong(env, thread, depth, slot, value);
}

jvmtiError JNICALL CountingJvmti::GetLocalFloat(jvmtiEnv* env, jthread thread, jint depth,
                                                jint slot, jfloat* value) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->get_primitive_local_calls;
  return self->jvm_functions_->GetLocalFloat(env, thread, depth, slot, value);
}

jvmtiError JNICALL CountingJvmti::GetLocalDouble(jvmtiEnv* env, jthread thread, jint depth,
                                                 jint slot, jdouble* value) {
  CountingJvmti* self = active_counting_jvmti.load();
  ++self->get_primitive_local_calls;
  return self->jvm_functions_->GetLocalDouble(env, thread, depth, slot, value);
}

}  // namespace zuraradi::zuvo::testing
