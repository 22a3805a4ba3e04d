/*
 * Turns library and function names given as Java strings into native addresses through the dynamic
 * loader, and reports failures as pending Java exceptions. adjustNativeInstrumentation opens a
 * handle, looks the callback up in it, passes it to the operation and then decides whether the
 * handle stays open. Each step that returns null has already thrown, so callers just stop.
 */
#include "vurevured/java/agent/native_library.h"

#include <cstring>
#include <string>

#include "core/log/check.h"
#include "core/log/log.h"

namespace vurevured_java_agent {

namespace {

constexpr char kLinkErrorClass[] = "java/lang/UnsatisfiedLinkError";
// "main", U+0000 and "executable" in modified UTF-8, where U+0000 is the two bytes C0 80.
constexpr char kProgramName[] = "main\xC0\x80" "executable";

}  // namespace

void ThrowJavaException(JNIEnv* env, const char* class_name, const char* message) {
  jclass klass = env->FindClass(class_name);
  CHECK(klass != nullptr) << "cannot find the exception class " << class_name;
  if (env->ThrowNew(klass, message) != JNI_OK) {
    LOG(ERROR) << "Failed to throw " << class_name << ": " << message;
  }
  // DeleteLocalRef is among the JNI calls permitted while an exception is pending.
  env->DeleteLocalRef(klass);
}

void* GetLibraryHandle(JNIEnv* env, jstring name) {
  const char* chars = name == nullptr ? nullptr : env->GetStringUTFChars(name, nullptr);
  void* handle = nullptr;
  if (chars != nullptr) {
    // strcmp sees the whole program name because its inner NUL is encoded as two nonzero bytes.
    handle = strcmp(chars, kProgramName) == 0 ? dlopen(nullptr, RTLD_LAZY)
                                              : dlopen(chars, RTLD_LAZY | RTLD_NOLOAD);
    env->ReleaseStringUTFChars(name, chars);
  }
  if (handle == nullptr) {
    // A failed conversion may have left an OutOfMemoryError pending: ours replaces it.
    env->ExceptionClear();
    ThrowJavaException(env, kLinkErrorClass, "Unable to find library");
  }
  return handle;
}

namespace internal {

void* FindFunction(JNIEnv* env, jstring name, void* handle) {
  const char* chars = name == nullptr ? nullptr : env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    ThrowJavaException(env, kLinkErrorClass, "Could not construct function name");
    return nullptr;
  }
  // Clears any older error, so that the dlerror after dlsym speaks for this lookup alone; a null
  // address by itself is not proof of failure.
  dlerror();
  void* function = dlsym(handle, chars);
  const char* error = dlerror();
  env->ReleaseStringUTFChars(name, chars);
  if (error != nullptr) {
    const std::string message = std::string("Unable to find function in library: ") + error;
    ThrowJavaException(env, kLinkErrorClass, message.c_str());
    return nullptr;
  }
  return function;
}

}  // namespace internal

void adjustNativeInstrumentation(JNIEnv* env, jclass /*klass*/, jstring library,
                                 jstring function, AllocationOperation operation,
                                 bool keeps_function) {
  void* handle = GetLibraryHandle(env, library);
  if (handle == nullptr) return;
  auto callback = GetAddressOfFunction<AllocationCallback>(env, function, handle);
  bool kept = false;
  if (callback != nullptr) {
    if (!operation(callback)) {
      ThrowJavaException(env, kLinkErrorClass,
                         "VM does not support allocation instrumentation");
    } else {
      kept = keeps_function;
    }
  }
  // Even with RTLD_NOLOAD, dlopen takes a reference. It is dropped after a failed lookup or a
  // refusal, but held when the operation keeps the pointer, which unloading would leave dangling.
  if (!kept) dlclose(handle);
}

}  // namespace vurevured_java_agent
