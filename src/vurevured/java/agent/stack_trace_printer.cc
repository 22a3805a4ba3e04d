/*
 * Describes frames for stack trace elements and remembers each description by method id, or by
 * address for native code. Java frames and the fake GC frame go through GetStackTraceElements,
 * which picks one of two resolvers. Both keep their entries in java_methods and draw location ids
 * from one counter, so an id is not handed out twice by a printer. Native frames have their own
 * map and go straight to Java strings, without location ids. In every case the first sighting does
 * the expensive lookup and later ones read the stored texts.
 */
#include "vurevured/java/agent/stack_trace_printer.h"

#include "javaprofiler/frame_names.h"
#include "util/java/jni_helper.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/java/agent/symbol_resolution.h"

namespace vurevured_java_agent {

namespace {
// The line of a frame whose line is not reported: bytecode index 0, or a native address that
// was described before.
constexpr int32_t kLineNotGiven = -2;
}  // namespace

void StackTracePrinter::MethodInfo::GetMethodDetails(std::string* method,
                                                     std::string* signature_out,
                                                     std::string* klass,
                                                     std::string* file) const {
  *method = method_name;
  if (signature_out != nullptr) *signature_out = signature;
  *klass = class_name;
  *file = file_name;
}

// Looks the bytecode index up in this method's table and on a miss finds its line and takes the
// next id from the printer's counter. Indexes 6, 0 and 9 seen in that order on a new printer get
// ids 3, 4 and 5, and a second 6 gets 3 again. Two indexes on the same source line still have
// separate ids. Index 0 gives -2 without a line lookup.
StackTracePrinter::Location StackTracePrinter::MethodInfo::GetLocation(
    jvmtiEnv* jvmti, const jvmtiFrameInfo& frame) {
  auto it = locations.find(frame.location);
  if (it != locations.end()) return it->second;
  const int32_t line = frame.location == 0
                           ? kLineNotGiven
                           : vornel::javaprofiler::GetLineNumber(jvmti, frame.method,
                                                                 frame.location);
  const Location location{line, (*id_counter)++};
  locations[frame.location] = location;
  return location;
}

bool StackTracePrinter::GetStackTraceElements(const jvmtiFrameInfo& frame, jvmtiEnv* jvmti,
                                              JNIEnv* jni, jobject klass,
                                              std::string* method_name, std::string* class_name,
                                              std::string* signature, std::string* file_name,
                                              int32_t* line, uint32_t* id) {
  // The GC id is only a marker, so it must be recognised before anything passes it to JVMTI as a
  // method.
  if (frame.method == JStackTrace::GetFakeGCMethod()) {
    ResolveFakeGCMethodInfo(method_name, line, id);
  } else {
    ResolveJavaMethodInfo(frame, jvmti, jni, klass, method_name, class_name, signature,
                          file_name, line, id);
  }
  return true;
}

void StackTracePrinter::ResolveJavaMethodInfo(const jvmtiFrameInfo& frame, jvmtiEnv* jvmti,
                                              JNIEnv* jni, jobject klass,
                                              std::string* method_name,
                                              std::string* class_name, std::string* signature,
                                              std::string* file_name, int32_t* line,
                                              uint32_t* id) {
  // One call both searches and adds. A new entry is still blank here and has to be filled before
  // GetLocation uses it.
  auto [it, inserted] = java_methods.try_emplace(frame.method);
  MethodInfo* info = &it->second;
  if (!inserted) {
    info->GetMethodDetails(method_name, signature, class_name, file_name);
  } else {
    JVMPI_CallFrame call_frame;
    call_frame.lineno = static_cast<jint>(frame.location);
    call_frame.method_id = frame.method;
    // The fake reference is no class object, so this branch uses the overload that takes none.
    // Otherwise the caller's class is passed along. Either way, this matters only for the first
    // frame of a method, since later ones use the cache.
    if (klass == JStackTrace::kFakeClassRef) {
      vornel::javaprofiler::GetStackFrameElements(jni, jvmti, call_frame, file_name, class_name,
                                                  method_name, signature, nullptr);
    } else {
      vornel::javaprofiler::GetStackFrameElements(jvmti, call_frame, static_cast<jclass>(klass),
                                                  file_name, class_name, method_name, signature,
                                                  nullptr);
    }
    // Done before the signature is stored, so the first caller and those served from the cache get
    // the same text.
    vornel::javaprofiler::FixMethodParameters(signature);
    info->method_name = *method_name;
    info->signature = *signature;
    info->class_name = *class_name;
    info->file_name = *file_name;
    // GetLocation writes through this pointer, so it must be set before the call below.
    info->id_counter = &next_location_id;
  }
  const Location location = info->GetLocation(jvmti, frame);
  *line = location.line;
  if (id != nullptr) *id = location.id;
}

// Sets only the name, the line and, when asked, the id; the caller's class, signature and file
// strings stay as they were. The location is stored under key 0 whatever index the frame has, so
// repeated GC frames share one id.
void StackTracePrinter::ResolveFakeGCMethodInfo(std::string* method_name, int32_t* line,
                                                uint32_t* id) {
  *method_name = "GC";
  *line = -1;
  auto [it, inserted] = java_methods.try_emplace(JStackTrace::GetFakeGCMethod());
  MethodInfo* info = &it->second;
  if (inserted) {
    info->method_name = "GC";
    info->id_counter = &next_location_id;
    info->locations[0] = Location{-1, next_location_id++};
  }
  if (id != nullptr) *id = info->locations[0].id;
}

bool StackTracePrinter::ResolveNativeMethodDetails(
    jmethodID address, JNIEnv* jni, ElfMemoryMap* map,
    util::java::ScopedLocalRef<jstring>* class_name,
    util::java::ScopedLocalRef<jstring>* method_name,
    util::java::ScopedLocalRef<jstring>* file_name, int32_t* line) {
  // The key is the exact address, so two addresses in one function are resolved and stored
  // separately.
  auto [it, inserted] = native_methods.try_emplace(address);
  MethodInfo* info = &it->second;
  if (!inserted) {
    *line = kLineNotGiven;
  } else {
    SymbolAtAddress symbol;
    symbol.address = address;
    // The context lives only for this call, but the address cache it points to belongs to the
    // printer and serves later addresses too.
    SymbolResolutionContext{map, &address_cache}.FillSymbolInfo(&symbol);
    info->method_name = symbol.function_name;
    info->class_name = symbol.library;
    info->file_name = symbol.file_name;
    info->id_counter = &next_location_id;
    *line = symbol.line;
  }
  // Each string is checked before the next is made, because further JNI calls must not be made
  // with an exception pending. On failure, the strings already made stay in the caller's
  // references.
  util::java::ThrowingJniHelper helper(jni, "java/lang/InternalError");
  *class_name = helper.NewStringUTF(info->class_name.c_str());
  if (helper.failed()) return false;
  *method_name = helper.NewStringUTF(info->method_name.c_str());
  if (helper.failed()) return false;
  *file_name = helper.NewStringUTF(info->file_name.c_str());
  return !helper.failed();
}

}  // namespace vurevured_java_agent
