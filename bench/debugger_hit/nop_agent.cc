// The debugger hit bench's floor: a JVMTI agent whose breakpoint callback does nothing. Loaded with
// -agentpath:<library>=<class signature>,<method>,<line>, it sets one breakpoint on that line when
// the class is prepared. With a fourth option, <class signature>,<method>,<line>,<local>, the
// callback reads that long local variable of the method (GetLocalLong) at every hit: the JVM's
// floor for a condition on a local.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string nop_class_signature;
std::string nop_method_name;
int nop_line = 0;
// The long local read at each hit: its name, and its slot once the breakpoint is set (-1: none).
std::string nop_local_name;
std::atomic<jint> nop_local_slot{-1};
volatile jlong nop_local_sink = 0;

void JNICALL NopBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID, jlocation) {
  const jint slot = nop_local_slot.load(std::memory_order_relaxed);
  if (slot < 0) return;
  jlong value = 0;
  if (jvmti->GetLocalLong(thread, 0, slot, &value) == JVMTI_ERROR_NONE) {
    nop_local_sink = value;
  }
}

// The slot of the local variable `name` of `method`, or -1.
jint NopLocalSlot(jvmtiEnv* jvmti, jmethodID method, const std::string& name) {
  jint count = 0;
  jvmtiLocalVariableEntry* table = nullptr;
  if (jvmti->GetLocalVariableTable(method, &count, &table) != JVMTI_ERROR_NONE) return -1;
  jint slot = -1;
  for (jint i = 0; i < count; ++i) {
    if (name == table[i].name) slot = table[i].slot;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table[i].name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table[i].signature));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table[i].generic_signature));
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
  return slot;
}

void JNICALL SetNopBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jthread, jclass klass) {
  char* signature = nullptr;
  if (jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE) return;
  const bool wanted = nop_class_signature == signature;
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
  if (!wanted) return;
  jint method_count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(klass, &method_count, &methods) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < method_count; ++i) {
    char* name = nullptr;
    if (jvmti->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) continue;
    const bool named = nop_method_name == name;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    if (!named) continue;
    jint entry_count = 0;
    jvmtiLineNumberEntry* entries = nullptr;
    if (jvmti->GetLineNumberTable(methods[i], &entry_count, &entries) != JVMTI_ERROR_NONE) continue;
    for (jint e = 0; e < entry_count; ++e) {
      if (entries[e].line_number == nop_line) {
        if (!nop_local_name.empty()) {
          nop_local_slot = NopLocalSlot(jvmti, methods[i], nop_local_name);
        }
        jvmti->SetBreakpoint(methods[i], entries[e].start_location);
        break;
      }
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(entries));
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  const std::string text = options != nullptr ? options : "";
  const size_t first = text.find(',');
  const size_t second = text.find(',', first + 1);
  if (first == std::string::npos || second == std::string::npos) return JNI_ERR;
  nop_class_signature = text.substr(0, first);
  nop_method_name = text.substr(first + 1, second - first - 1);
  nop_line = atoi(text.c_str() + second + 1);
  const size_t third = text.find(',', second + 1);
  if (third != std::string::npos) nop_local_name = text.substr(third + 1);
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
  jvmtiCapabilities capabilities;
  memset(&capabilities, 0, sizeof(capabilities));
  capabilities.can_generate_breakpoint_events = 1;
  capabilities.can_get_line_numbers = 1;
  if (!nop_local_name.empty()) capabilities.can_access_local_variables = 1;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) return JNI_ERR;
  jvmtiEventCallbacks callbacks;
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.Breakpoint = NopBreakpoint;
  callbacks.ClassPrepare = SetNopBreakpoint;
  if (jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE) return JNI_ERR;
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr);
  return JNI_OK;
}
