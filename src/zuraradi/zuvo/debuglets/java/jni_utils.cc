/*
 * Wraps raw JNI and JVMTI calls for native code: converts strings and arrays both ways, manages
 * references, looks up classes and methods, and turns Java exceptions into log lines or text.
 * Local references travel in JniLocalRef, while JavaClass holds a global one that it releases
 * before taking another. Most failures come back as null, false or an empty string. Many helpers
 * end in JniCheckNoException, which relies on JniCatchException to clear the exception, because
 * few JNI functions may be called while one is pending. Some conversions leave their exception
 * pending, and their callers must check for it.
 */
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

#include <jvmti.h>

#include <cstdint>

#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kBadExceptionObject[] = "<bad exception object>";

// Frees a buffer that JVMTI allocated.
void JvmtiDeallocate(void* buffer) {
  if (buffer != nullptr) jvmti()->Deallocate(static_cast<unsigned char*>(buffer));
}

// After a method-id lookup: true when no exception was pending. NoSuchMethodError is how JNI says
// the method is missing: it is cleared silently and the lookup reports "not found" itself. Any
// other exception is logged and cleared as by JniCheckNoException.
bool CheckMethodLookupException(const char* label) {
  // The caller tells a missing method from success by its null id, so true here does not mean that
  // the method was found.
  if (!jni()->ExceptionCheck()) return true;
  JniCaughtException caught = JniCatchException(/*fetch_message=*/true);
  if (caught.class_signature == "Ljava/lang/NoSuchMethodError;") return true;
  LOG(ERROR) << "Java exception " << caught.class_signature << " thrown at " << label << ": "
             << caught.message;
  return false;
}

}  // namespace

// The result holds modified UTF-8 as the JVM gives it: U+0000 appears as the two bytes C0 80, and
// a character above U+FFFF takes six bytes. A null reference and a failed GetStringUTFChars both
// read as "".
std::string JniToNativeString(jobject string) {
  if (string == nullptr) return "";
  JNIEnv* env = jni();
  const auto jstr = static_cast<jstring>(string);
  const char* chars = env->GetStringUTFChars(jstr, nullptr);
  if (chars == nullptr) return "";
  std::string result(chars, static_cast<size_t>(env->GetStringUTFLength(jstr)));
  env->ReleaseStringUTFChars(jstr, chars);
  return result;
}

JniLocalRef JniToJavaString(std::string_view text) {
  // NewStringUTF expects modified UTF-8 ending in a zero byte. A string_view need not be
  // terminated, so the converted std::string supplies the terminator.
  const std::string modified = Utf8ToModifiedUtf8(text);
  return JniLocalRef(jni()->NewStringUTF(modified.c_str()));
}

// Returns null when the array cannot be allocated and does not clear the exception, which is left
// for the caller to handle. An empty input gives a Java array of length 0, not null.
JniLocalRef JniToByteArray(std::string_view bytes) {
  JNIEnv* env = jni();
  const auto length = static_cast<jsize>(bytes.size());
  jbyteArray array = env->NewByteArray(length);
  if (array == nullptr) {
    LOG(ERROR) << "Failed to allocate byte array, size: " << bytes.size();
    return nullptr;
  }
  if (length > 0) {
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes.data()));
  }
  return JniLocalRef(array);
}

std::string JniToNativeBlob(jobject byte_array) {
  if (byte_array == nullptr) return "";
  JNIEnv* env = jni();
  const auto array = static_cast<jbyteArray>(byte_array);
  const jsize length = env->GetArrayLength(array);
  jbyte* elements = env->GetByteArrayElements(array, nullptr);
  if (elements == nullptr) return "";
  // The explicit length keeps zero bytes inside the data.
  std::string result(reinterpret_cast<const char*>(elements), static_cast<size_t>(length));
  // JNI_ABORT frees the elements without copying them back, which is enough because they were only
  // read.
  env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
  return result;
}

std::vector<std::string> JniToNativeStringArray(jobject string_array) {
  std::vector<std::string> result;
  if (string_array == nullptr) return result;
  JNIEnv* env = jni();
  const auto array = static_cast<jobjectArray>(string_array);
  const jsize length = env->GetArrayLength(array);
  result.reserve(static_cast<size_t>(length));
  for (jsize i = 0; i < length; ++i) {
    // The reference is dropped at the end of each round, so a long array does not fill the local
    // reference table. A null element becomes "", keeping the indexes aligned with the Java array.
    JniLocalRef element(env->GetObjectArrayElement(array, i));
    result.push_back(JniToNativeString(element.get()));
  }
  return result;
}

// Gives either a complete array or null, with no exception left pending. An empty vector gives an
// array of length 0.
JniLocalRef JniToJavaStringArray(const std::vector<std::string>& texts) {
  JNIEnv* env = jni();
  JavaClass string_class;
  if (!string_class.FindWithJNI("java/lang/String")) return nullptr;
  JniLocalRef array(
      env->NewObjectArray(static_cast<jsize>(texts.size()), string_class.get(), nullptr));
  if (array == nullptr) {
    LOG(ERROR) << "Failed to allocate string array, size: " << texts.size();
    JniCheckNoException("JniToJavaStringArray");
    return nullptr;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    JniLocalRef element = JniToJavaString(texts[i]);
    // SetObjectArrayElement must not run with an exception pending, so the loop stops here and the
    // half-filled array is discarded below.
    if (element == nullptr) break;  // an exception is pending; checked below
    env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), static_cast<jsize>(i),
                               element.get());
  }
  if (!JniCheckNoException("JniToJavaStringArray")) return nullptr;
  return array;
}

JniLocalRef JniNewLocalRef(jobject object) {
  if (object == nullptr) return nullptr;
  return JniLocalRef(jni()->NewLocalRef(object));
}

// The caller owns the result and must pass it to DeleteGlobalRef; unlike the local references
// here, nothing releases it automatically.
jobject JniNewGlobalRef(jobject object) {
  if (object == nullptr) return nullptr;
  return jni()->NewGlobalRef(object);
}

JniLocalRef GetObjectClass(jobject object) {
  if (object == nullptr) return nullptr;
  return JniLocalRef(jni()->GetObjectClass(object));
}

JniLocalRef GetMethodDeclaringClass(jmethodID method) {
  if (method == nullptr) {
    LOG(ERROR) << "method == nullptr";
    return nullptr;
  }
  jclass cls = nullptr;
  const jvmtiError error = jvmti()->GetMethodDeclaringClass(method, &cls);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodDeclaringClass failed, error: " << error;
    return nullptr;
  }
  // JVMTI hands out the class as a local reference, so the wrapper takes over deleting it.
  return JniLocalRef(cls);
}

// The result is in JNI form, such as "Ljava/lang/String;". "" stands for both a null class and a
// JVMTI failure, and only the latter is logged.
std::string GetClassSignature(jobject cls) {
  if (cls == nullptr) return "";
  char* signature = nullptr;
  const jvmtiError error =
      jvmti()->GetClassSignature(static_cast<jclass>(cls), &signature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << error;
    return "";
  }
  // Copied before the buffer goes back to JVMTI, which owns the allocation.
  std::string result = signature != nullptr ? signature : "";
  JvmtiDeallocate(signature);
  return result;
}

std::string GetObjectClassSignature(jobject object) {
  if (object == nullptr) return "";
  JniLocalRef cls = GetObjectClass(object);
  return GetClassSignature(cls.get());
}

// `name` is also the label in the exception log. For TimeUnit and "MILLISECONDS" this reads the
// static field MILLISECONDS of type "Ljava/util/concurrent/TimeUnit;".
JniLocalRef JniGetEnumValue(jclass enum_class, const char* name) {
  JNIEnv* env = jni();
  char* signature = nullptr;
  const jvmtiError error = jvmti()->GetClassSignature(enum_class, &signature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << error;
    return nullptr;
  }
  const std::string class_signature = signature != nullptr ? signature : "";
  JvmtiDeallocate(signature);
  // An enum constant is a static field whose type is the enum class itself.
  jfieldID field = env->GetStaticFieldID(enum_class, name, class_signature.c_str());
  if (!JniCheckNoException(name)) return nullptr;
  if (field == nullptr) {
    LOG(ERROR) << "Static field " << name << " in " << class_signature << " could not be found";
    return nullptr;
  }
  JniLocalRef value(env->GetStaticObjectField(enum_class, field));
  if (!JniCheckNoException(name)) return nullptr;
  if (value == nullptr) {
    LOG(ERROR) << "Static field " << name << " in " << class_signature << " not available";
    return nullptr;
  }
  return value;
}

// Takes the pending exception off the thread and describes it. With none pending, `present` keeps
// its default. If a later step fails, the exception is still returned, with the signature or
// message left unfilled.
JniCaughtException JniCatchException(bool fetch_message) {
  JNIEnv* env = jni();
  JniCaughtException caught;
  JniLocalRef exception(env->ExceptionOccurred());
  if (exception == nullptr) return caught;
  // Must come before the calls below: GetObjectClass, GetMethodID and CallObjectMethod are not
  // allowed while an exception is pending.
  env->ExceptionClear();
  caught.present = true;
  caught.exception = std::move(exception);
  caught.exception_class = JniLocalRef(env->GetObjectClass(caught.exception.get()));
  if (caught.exception_class == nullptr) return caught;
  char* signature = nullptr;
  const jvmtiError error = jvmti()->GetClassSignature(
      static_cast<jclass>(caught.exception_class.get()), &signature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << error;
    return caught;
  }
  caught.class_signature = signature != nullptr ? signature : "";
  if (fetch_message) {
    jmethodID to_string = env->GetMethodID(static_cast<jclass>(caught.exception_class.get()),
                                           "toString", "()Ljava/lang/String;");
    if (to_string != nullptr) {
      JniLocalRef text(env->CallObjectMethod(caught.exception.get(), to_string));
      // toString() is arbitrary Java code and may throw; the message is then left unset.
      if (!env->ExceptionCheck()) caught.message = JniToNativeString(text.get());
    }
  }
  JvmtiDeallocate(signature);
  // Drops whatever the toString() lookup or call raised, so the caller gets the thread back with
  // nothing pending.
  env->ExceptionClear();
  return caught;
}

// Call it right after a JNI call and before using that call's result. False means that the
// exception was logged and cleared, so the caller can go on making JNI calls but must treat the
// operation as failed.
bool JniCheckNoException(const char* label) {
  if (!jni()->ExceptionCheck()) return true;
  JniCaughtException caught = JniCatchException(/*fetch_message=*/true);
  LOG(ERROR) << "Java exception " << caught.class_signature << " thrown at " << label << ": "
             << caught.message;
  return false;
}

bool JavaClass::FindWithJNI(const char* internal_name) {
  // Released up front, so a failed lookup leaves the handle empty instead of still pointing at the
  // earlier class.
  ReleaseRef();
  JniLocalRef found(jni()->FindClass(internal_name));
  if (!JniCheckNoException("JavaClass::FindWithJNI")) {
    LOG(ERROR) << "Java class " << internal_name << " could not be loaded due to exception";
    return false;
  }
  if (found == nullptr) {
    LOG(ERROR) << "Java class " << internal_name << " not found";
    return false;
  }
  // Assign makes its own global reference, so the local one in `found` can go when this method
  // returns.
  return Assign(static_cast<jclass>(found.get()));
}

// `cls` must not be the reference this object already holds, because that one is deleted before
// the new one is made.
bool JavaClass::Assign(jclass cls) {
  ReleaseRef();
  if (cls == nullptr) {
    LOG(ERROR) << "Null object provided";
    return false;
  }
  class_ = static_cast<jclass>(jni()->NewGlobalRef(cls));
  if (class_ == nullptr) {
    LOG(ERROR) << "Failed to create global reference to " << static_cast<const void*>(cls);
    return false;
  }
  return true;
}

void JavaClass::ReleaseRef() {
  if (class_ == nullptr) return;
  jni()->DeleteGlobalRef(class_);
  // Reset to null so that a second release does nothing and the method lookups report that no
  // class is available.
  class_ = nullptr;
}

// Calls loadClass on the given loader, for classes that FindClass would not see from the current
// thread. `binary_name` is dotted, as in "java.util.Map$Entry", unlike the slashed name that
// FindWithJNI takes. A null loader fails in Assign, which logs it.
bool JavaClass::LoadWithClassLoader(jobject class_loader, const char* binary_name) {
  ReleaseRef();
  JavaClass loader_class;
  JniLocalRef loader_class_ref = GetObjectClass(class_loader);
  if (!loader_class.Assign(static_cast<jclass>(loader_class_ref.get()))) return false;
  jmethodID load_class =
      loader_class.GetInstanceMethod("loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (load_class == nullptr) return false;
  JNIEnv* env = jni();
  JniLocalRef name = binary_name != nullptr ? JniToJavaString(binary_name) : nullptr;
  JniLocalRef loaded;
  // A null `binary_name` is passed on to Java as null. A name that failed to convert has left an
  // exception pending, so the call is skipped and the check below reports it.
  if (binary_name == nullptr || name != nullptr) {
    loaded.reset(env->CallObjectMethod(class_loader, load_class, name.get()));
  }
  name.reset();
  if (!JniCheckNoException("JavaClass::LoadWithClassLoader")) return false;
  return Assign(static_cast<jclass>(loaded.get()));
}

// A missing method gives null and one "not found" line, with nothing pending, so callers can look
// up several ids in a row and test them together afterwards.
jmethodID JavaClass::GetInstanceMethod(const char* name, const char* signature) const {
  if (class_ == nullptr) {
    LOG(ERROR) << "Java class object not available";
    return nullptr;
  }
  jmethodID method = jni()->GetMethodID(class_, name, signature);
  if (!CheckMethodLookupException("JavaClass::GetInstanceMethod")) {
    LOG(ERROR) << "Exception occurred while retrieving instance method " << name
               << ", signature: " << signature;
    return nullptr;
  }
  if (method == nullptr) {
    LOG(ERROR) << "Instance method " << name << " not found, signature: " << signature;
  }
  return method;
}

// Works as GetInstanceMethod does, but JNI keeps static lookups separate: an instance method of
// the same name and signature is not found here.
jmethodID JavaClass::GetStaticMethod(const char* name, const char* signature) const {
  if (class_ == nullptr) {
    LOG(ERROR) << "Java class object not available";
    return nullptr;
  }
  jmethodID method = jni()->GetStaticMethodID(class_, name, signature);
  if (!CheckMethodLookupException("JavaClass::GetStaticMethod")) {
    LOG(ERROR) << "Exception occurred while retrieving static method " << name
               << ", signature: " << signature;
    return nullptr;
  }
  if (method == nullptr) {
    LOG(ERROR) << "Static method " << name << " not found, signature: " << signature;
  }
  return method;
}

// Builds the stack trace text in Java: a PrintWriter over a StringWriter receives printStackTrace,
// and the StringWriter's toString() gives the result. Any failing step gives the fixed
// placeholder, so the caller always has something to show.
std::string FormatException(jobject exception) {
  jniproxy::StringWriterClass* string_writer = jniproxy::StringWriter();
  jniproxy::PrintWriterClass* print_writer = jniproxy::PrintWriter();
  jniproxy::ThrowableClass* throwable = jniproxy::Throwable();
  jniproxy::ObjectClass* object = jniproxy::Object();
  if (exception == nullptr || string_writer == nullptr || print_writer == nullptr ||
      throwable == nullptr || object == nullptr) {
    return kBadExceptionObject;
  }
  ExceptionOr<JniLocalRef> writer = string_writer->NewObject();
  if (writer.HasException() || writer.GetData() == nullptr) return kBadExceptionObject;
  ExceptionOr<JniLocalRef> printer = print_writer->NewObject(writer.GetData().get());
  if (printer.HasException() || printer.GetData() == nullptr) return kBadExceptionObject;
  if (throwable->printStackTrace(exception, printer.GetData().get()).HasException()) {
    return kBadExceptionObject;
  }
  // The text is read from the StringWriter, so anything the PrintWriter still holds must be pushed
  // through first.
  if (print_writer->flush(printer.GetData().get()).HasException()) return kBadExceptionObject;
  ExceptionOr<std::string> text = object->toString(writer.GetData().get());
  if (text.HasException()) return kBadExceptionObject;
  return text.Release();
}

// Leaves the new exception pending on purpose, to be raised when native code returns to Java; the
// caller should return without further JNI work. `class_name` is in slashed form.
void JniThrowNew(JNIEnv* env, const char* class_name, const std::string& message) {
  jclass exception = env->FindClass(class_name);
  // FindClass has already raised its own exception, and that one reaches Java instead.
  if (exception == nullptr) return;
  env->ThrowNew(exception, Utf8ToModifiedUtf8(message).c_str());
  // DeleteLocalRef is among the few JNI functions allowed while an exception is pending.
  env->DeleteLocalRef(exception);
}

}  // namespace zuraradi::zuvo
