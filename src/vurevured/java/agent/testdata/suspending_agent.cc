// A debugger of the stop-the-world kind, for contrast in the debugger's end-to-end test: a JVMTI
// agent that, at a breakpoint on one line, suspends every other thread, holds them for 20 ms and
// resumes them. Loaded with -agentpath:<library>=<class signature>,<method>,<line>; the breakpoint
// is set when the class is prepared.
#include <jni.h>
#include <jvmti.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set once by Agent_OnLoad before it enables the events, and read by SetSuspendingBreakpoint
// afterwards. The string is compared whole with what JVMTI reports, so it must be in signature
// form, such as Lapp/Main; with the leading L and the semicolon.
std::string suspending_class_signature;
std::string suspending_method_name;
int suspending_line = 0;

// Runs on the thread that hit the breakpoint. That thread stays out of the suspend list because it
// has to go on running to reach the resume call.
void JNICALL SuspendOthers(jvmtiEnv* jvmti, JNIEnv* jni, jthread current, jmethodID, jlocation) {
  jint count = 0;
  jthread* threads = nullptr;
  if (jvmti->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return;
  std::vector<jthread> others;
  for (jint i = 0; i < count; ++i) {
    // Two JNI references to one thread can differ as pointers, so the test is IsSameObject and not
    // ==.
    if (!jni->IsSameObject(threads[i], current)) others.push_back(threads[i]);
  }
  std::vector<jvmtiError> results(others.size());
  jvmti->SuspendThreadList(static_cast<jint>(others.size()), others.data(), results.data());
  // 20 * 1000 * 1000 nanoseconds, which is 20 ms.
  const timespec hold = {0, 20 * 1000 * 1000};
  nanosleep(&hold, nullptr);
  // Resumes from the list built before the hold, so a thread that started in the meantime is not
  // touched.
  jvmti->ResumeThreadList(static_cast<jint>(others.size()), others.data(), results.data());
  // The entries of others are the same local references as those in threads, so they may be
  // deleted only after the resume. The array itself is JVMTI memory and is released separately.
  for (jint i = 0; i < count; ++i) jni->DeleteLocalRef(threads[i]);
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
}

// At the prepare event the class has its methods and line tables but has not yet run its code, so
// the breakpoint is in place before the line can first execute.
void JNICALL SetSuspendingBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jthread, jclass klass) {
  char* signature = nullptr;
  if (jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE) return;
  // Compared before the Deallocate below, which ends the life of signature.
  const bool wanted = suspending_class_signature == signature;
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
  if (!wanted) return;
  jint method_count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(klass, &method_count, &methods) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < method_count; ++i) {
    char* name = nullptr;
    if (jvmti->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) continue;
    const bool named = suspending_method_name == name;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    // The loop does not stop at the first match: overloads share a name, and each one whose table
    // holds the line gets a breakpoint.
    if (!named) continue;
    jint entry_count = 0;
    jvmtiLineNumberEntry* entries = nullptr;
    if (jvmti->GetLineNumberTable(methods[i], &entry_count, &entries) != JVMTI_ERROR_NONE) continue;
    for (jint e = 0; e < entry_count; ++e) {
      // A line can have several table entries when its bytecode is split up. The break keeps to
      // the first entry in table order, so a method gets at most one breakpoint.
      if (entries[e].line_number == suspending_line) {
        jvmti->SetBreakpoint(methods[i], entries[e].start_location);
        break;
      }
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(entries));
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
}

}  // namespace

// Splits the options at the first two commas. With "Lapp/Main;,run,42" the commas are at 10 and
// 14, so the method is the 3 characters from 11 and the line is read from 15. Without a comma,
// first + 1 wraps to 0, the second search fails as well, and JNI_ERR is returned.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  const std::string text = options != nullptr ? options : "";
  const size_t first = text.find(',');
  const size_t second = text.find(',', first + 1);
  if (first == std::string::npos || second == std::string::npos) return JNI_ERR;
  suspending_class_signature = text.substr(0, first);
  suspending_method_name = text.substr(first + 1, second - first - 1);
  suspending_line = atoi(text.c_str() + second + 1);
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities capabilities;
  memset(&capabilities, 0, sizeof(capabilities));
  // The breakpoint, line-table and suspend calls of the two callbacks each depend on one of these
  // capabilities, so they are requested before an event can arrive.
  capabilities.can_generate_breakpoint_events = 1;
  capabilities.can_get_line_numbers = 1;
  capabilities.can_suspend = 1;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) return JNI_ERR;
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.Breakpoint = SuspendOthers;
  callbacks.ClassPrepare = SetSuspendingBreakpoint;
  if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) return JNI_ERR;
  // The callbacks are registered before the events are switched on. The null thread enables an
  // event for all threads.
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr);
  return JNI_OK;
}
