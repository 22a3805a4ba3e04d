/*
 * Builds a java/lang/StackTraceElement array with one slot per recorded frame. The array loop
 * takes the frames in order, and ExtractStackTraceElement decides whether a frame is native,
 * belongs to an unloaded class or can be asked of the printer, then makes the element. Scoped
 * owners hold the local references on the way. A JNI failure reported through `failed` ends the
 * conversion with null, while a Java frame without details only leaves its slot null.
 */
#include "vurevured/java/agent/stack_trace_converters.h"

#include <string>

#include "core/log/check.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"

namespace vurevured_java_agent {
namespace stack_converters {

namespace {

using util::java::LocalRefDeleter;
using util::java::ScopedLocalRef;
using vornel::javaprofiler::kNativeFrameLineNumber;

constexpr char kInternalError[] = "java/lang/InternalError";
constexpr char kElementClass[] = "java/lang/StackTraceElement";
constexpr char kElementConstructor[] =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)V";

// The element of a native frame, or null when resolution failed (an exception is pending).
ScopedLocalRef<jobject> GetNativeStackTraceElements(JNIEnv* env, StackTracePrinter* printer,
                                                    ElfMemoryMap* map, const FrameInfo& frame,
                                                    jclass element_class, jmethodID constructor,
                                                    bool* failed) {
  util::java::ThrowingJniHelper jni_helper(env, kInternalError);
  ScopedLocalRef<jstring> klass(nullptr, LocalRefDeleter(env));
  ScopedLocalRef<jstring> method(nullptr, LocalRefDeleter(env));
  ScopedLocalRef<jstring> file(nullptr, LocalRefDeleter(env));
  int32_t line = -1;
  if (!printer->ResolveNativeMethodDetails(frame.method_id, env, map, &klass, &method, &file,
                                           &line)) {
    CHECK(env->ExceptionCheck());
    return ScopedLocalRef<jobject>(nullptr, LocalRefDeleter(env));
  }
  ScopedLocalRef<jobject> element = jni_helper.NewObject(
      element_class, constructor, klass.get(), method.get(), file.get(), static_cast<jint>(line));
  *failed = jni_helper.failed();
  return element;
}

// One element; *failed when a JNI call failed.
ScopedLocalRef<jobject> ExtractStackTraceElement(JNIEnv* env, jvmtiEnv* jvmti,
                                                 StackTracePrinter* printer, ElfMemoryMap* map,
                                                 const FrameInfo& frame, jclass element_class,
                                                 bool* failed) {
  util::java::ThrowingJniHelper jni_helper(env, kInternalError);
  ScopedLocalRef<jobject> none(nullptr, LocalRefDeleter(env));
  jmethodID constructor = jni_helper.GetMethodID(element_class, "<init>", kElementConstructor);
  if (jni_helper.failed()) {
    *failed = true;
    return none;
  }
  // Not a failure: the slot stays null and the conversion goes on.
  if (frame.method_id == nullptr) return none;
  if (frame.location == kNativeFrameLineNumber) {
    return GetNativeStackTraceElements(env, printer, map, frame, element_class, constructor,
                                       failed);
  }
  std::string class_name, method_name, signature, file_name;
  int32_t line = 0;
  bool unloaded = false;
  if (frame.class_ref != JStackTrace::kFakeClassRef) {
    // NewLocalRef gives null for a weak reference whose class has been collected, and a null
    // class_ref marks a class that could not be read; both count as unloaded. kFakeClassRef is no
    // real reference and must not reach JNI, so such frames go straight to the printer.
    ScopedLocalRef<jobject> local(frame.class_ref != nullptr ? env->NewLocalRef(frame.class_ref)
                                                             : nullptr,
                                  LocalRefDeleter(env));
    unloaded = local == nullptr;
  }
  if (unloaded) {
    class_name = "Unloaded";
    method_name = "unloaded";
  } else if (!printer->GetStackTraceElements({frame.method_id, frame.location}, jvmti, env,
                                             JStackTrace::kFakeClassRef, &method_name,
                                             &class_name, &signature, &file_name, &line)) {
    return none;
  }
  // StackTraceElement reads line -2 as the mark of a native method; -1 says only that the line is
  // unknown.
  if (line == -2) line = -1;
  // The signature becomes part of the name, so overloads can be told apart: "run" with "(I)V"
  // gives "run(I)V".
  method_name += signature;
  ScopedLocalRef<jstring> klass = jni_helper.NewStringUTF(class_name.c_str());
  ScopedLocalRef<jstring> method = jni_helper.NewStringUTF(method_name.c_str());
  ScopedLocalRef<jstring> file = jni_helper.NewStringUTF(file_name.c_str());
  if (jni_helper.failed()) {
    *failed = true;
    return none;
  }
  ScopedLocalRef<jobject> element = jni_helper.NewObject(element_class, constructor, klass.get(),
                                                         method.get(), file.get(), line);
  if (jni_helper.failed()) *failed = true;
  return element;
}

}  // namespace

// Sets up a map and a printer for this one trace; a caller converting several traces can share one
// pair through the other overload.
jobjectArray TraceToStackTraceElements(JNIEnv* env, jvmtiEnv* jvmti, JStackTrace* trace) {
  ElfMemoryMap map;
  StackTracePrinter printer;
  return TraceToStackTraceElements(env, jvmti, &printer, &map, &trace->frames());
}

jobjectArray TraceToStackTraceElements(JNIEnv* env, jvmtiEnv* jvmti, StackTracePrinter* printer,
                                       ElfMemoryMap* map, const std::vector<FrameInfo>* frames) {
  util::java::ThrowingJniHelper jni_helper(env, kInternalError);
  ScopedLocalRef<jclass> element_class = jni_helper.FindClass(kElementClass);
  if (jni_helper.failed()) return nullptr;
  ScopedLocalRef<jobjectArray> array = jni_helper.NewObjectArray(
      static_cast<jsize>(frames->size()), element_class.get(), nullptr);
  if (jni_helper.failed()) return nullptr;
  // Failed stores are reported at fatal severity instead of being thrown, unlike the other JNI
  // calls here.
  util::java::LoggingJniHelper store_helper(env, core::LogSeverity::kFatal);
  for (size_t i = 0; i < frames->size(); ++i) {
    bool failed = false;
    // The element's local reference ends with each pass, so a long trace does not pile them up;
    // the array keeps the object alive.
    ScopedLocalRef<jobject> element = ExtractStackTraceElement(
        env, jvmti, printer, map, (*frames)[i], element_class.get(), &failed);
    if (failed) return nullptr;
    store_helper.SetObjectArrayElement(array.get(), static_cast<jsize>(i), element.get());
  }
  // Hands the local reference to the caller; with get() the scoped owner would delete it on
  // return.
  return array.release();
}

}  // namespace stack_converters
}  // namespace vurevured_java_agent
