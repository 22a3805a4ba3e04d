#include "zuraradi/zuvo/debuglets/java/live_frames.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kTopFramesClass[] = "com.vornel.zuraradi.zuvo.debuglets.java.TopFrames";
// Walks of at most this many frames share one function each, made at the binding.
constexpr jint kSharedTopFrames = 8;
// The arrays a walk's function returns, in order (TopFrames.java).
enum TopFramesArray : jsize {
  kFramesArray,
  kBytecodeIndexesArray,
  kDeclaringClassesArray,
  kMethodNamesArray,
  kDescriptorsArray,
  kTopFramesArrays,
};

// What a walk needs, set once by the binding; global references kept for the life of the process.
struct LiveFramesBinding {
  jobject walker = nullptr;  // StackWalker of live frames, hidden frames shown, classes kept
  jclass top_frames = nullptr;
  jmethodID top_frames_init = nullptr;
  // The function of a walk of n frames is shared_top_frames[n - 1] (global references).
  jobject shared_top_frames[kSharedTopFrames] = {};
  jmethodID walk = nullptr;
  jmethodID get_locals = nullptr;
  // A live frame's locals, read as a field: no Java code runs for the read. Null when the JVM's
  // live frame has no such field; the locals are then read through get_locals.
  jfieldID locals = nullptr;
  jclass primitive_slot = nullptr;
  jmethodID long_value = nullptr;
  // The walker's 64-bit slot and its word, read as a field: no Java code runs for the read. Null
  // when the JVM has no such class; its slots are then read through long_value.
  jclass slot64 = nullptr;
  jfieldID slot64_value = nullptr;
};

LiveFramesBinding live_frames_binding;
std::atomic<bool> live_frames_bound{false};

// Set while this thread walks: a breakpoint in the walker's own code must not walk again.
thread_local bool live_frames_walking = false;

// True when the last JNI call raised; the exception is cleared.
bool LiveFramesFailed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

jclass LiveFramesGlobalClass(JNIEnv* env, const char* name) {
  JniLocalRef cls(env->FindClass(name));
  if (LiveFramesFailed(env) || cls == nullptr) return nullptr;
  return static_cast<jclass>(env->NewGlobalRef(cls.get()));
}

jmethodID LiveFramesMethod(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  const jmethodID method = env->GetMethodID(cls, name, signature);
  return LiveFramesFailed(env) ? nullptr : method;
}

jmethodID LiveFramesStaticMethod(JNIEnv* env, jclass cls, const char* name,
                                 const char* signature) {
  const jmethodID method = env->GetStaticMethodID(cls, name, signature);
  return LiveFramesFailed(env) ? nullptr : method;
}

JniLocalRef LiveFramesOption(JNIEnv* env, jclass option, const char* name) {
  const jfieldID field = env->GetStaticFieldID(option, name, "Ljava/lang/StackWalker$Option;");
  if (LiveFramesFailed(env) || field == nullptr) return nullptr;
  return JniLocalRef(env->GetStaticObjectField(option, field));
}

// The walker of live frames that shows hidden frames (JVMTI lists reflection and hidden frames
// too, and the walk lines up with it) and keeps declaring classes; null when it cannot be made.
JniLocalRef LiveFramesWalker(JNIEnv* env, jclass live_frame) {
  jclass option = LiveFramesGlobalClass(env, "java/lang/StackWalker$Option");
  jclass enum_set = LiveFramesGlobalClass(env, "java/util/EnumSet");
  if (option == nullptr || enum_set == nullptr) return nullptr;
  const jmethodID get_walker = LiveFramesStaticMethod(
      env, live_frame, "getStackWalker", "(Ljava/util/Set;)Ljava/lang/StackWalker;");
  const jmethodID set_of = LiveFramesStaticMethod(
      env, enum_set, "of", "(Ljava/lang/Enum;Ljava/lang/Enum;)Ljava/util/EnumSet;");
  JniLocalRef hidden = LiveFramesOption(env, option, "SHOW_HIDDEN_FRAMES");
  JniLocalRef retain = LiveFramesOption(env, option, "RETAIN_CLASS_REFERENCE");
  if (get_walker == nullptr || set_of == nullptr || hidden == nullptr || retain == nullptr) {
    return nullptr;
  }
  JniLocalRef options(env->CallStaticObjectMethod(enum_set, set_of, hidden.get(), retain.get()));
  if (LiveFramesFailed(env) || options == nullptr) return nullptr;
  JniLocalRef walker(env->CallStaticObjectMethod(live_frame, get_walker, options.get()));
  if (LiveFramesFailed(env)) return nullptr;
  return walker;
}

// Fills the optional 64-bit slot of `binding` when the JVM has it.
void LiveFramesBindSlot64(JNIEnv* env, LiveFramesBinding* binding) {
  jclass slot64 = LiveFramesGlobalClass(env, "java/lang/LiveStackFrameInfo$PrimitiveSlot64");
  if (slot64 == nullptr) return;
  const jfieldID value = env->GetFieldID(slot64, "value", "J");
  if (LiveFramesFailed(env) || value == nullptr) {
    env->DeleteGlobalRef(slot64);
    return;
  }
  binding->slot64 = slot64;
  binding->slot64_value = value;
}

// Fills the optional locals field of `binding` when the JVM's live frame has it.
void LiveFramesBindLocals(JNIEnv* env, LiveFramesBinding* binding) {
  JniLocalRef info(env->FindClass("java/lang/LiveStackFrameInfo"));
  if (LiveFramesFailed(env) || info == nullptr) return;
  const jfieldID locals =
      env->GetFieldID(static_cast<jclass>(info.get()), "locals", "[Ljava/lang/Object;");
  if (LiveFramesFailed(env)) return;
  binding->locals = locals;
}

// Makes the functions that walks of up to kSharedTopFrames frames share; false when one cannot be
// made.
bool LiveFramesShareTopFrames(JNIEnv* env, LiveFramesBinding* binding) {
  for (jint count = 1; count <= kSharedTopFrames; ++count) {
    JniLocalRef function(env->NewObject(binding->top_frames, binding->top_frames_init, count));
    if (LiveFramesFailed(env) || function == nullptr) return false;
    binding->shared_top_frames[count - 1] = env->NewGlobalRef(function.get());
    if (binding->shared_top_frames[count - 1] == nullptr) return false;
  }
  return true;
}

// Fills `binding`; false (no exception left pending) when anything is missing.
bool LiveFramesBind(JNIEnv* env, jobject class_loader, LiveFramesBinding* binding) {
  jclass live_frame = LiveFramesGlobalClass(env, "java/lang/LiveStackFrame");
  if (live_frame == nullptr) return false;
  JniLocalRef walker = LiveFramesWalker(env, live_frame);
  jclass stack_walker = LiveFramesGlobalClass(env, "java/lang/StackWalker");
  binding->primitive_slot = LiveFramesGlobalClass(env, "java/lang/LiveStackFrame$PrimitiveSlot");
  if (walker == nullptr || stack_walker == nullptr || binding->primitive_slot == nullptr ||
      jniproxy::ClassLoader() == nullptr) {
    return false;
  }
  binding->get_locals = LiveFramesMethod(env, live_frame, "getLocals", "()[Ljava/lang/Object;");
  binding->walk = LiveFramesMethod(env, stack_walker, "walk",
                                   "(Ljava/util/function/Function;)Ljava/lang/Object;");
  binding->long_value = LiveFramesMethod(env, binding->primitive_slot, "longValue", "()J");
  ExceptionOr<JniLocalRef> top_frames =
      jniproxy::ClassLoader()->loadClass(class_loader, kTopFramesClass, false);
  if (top_frames.HasException() || top_frames.GetData() == nullptr) return false;
  binding->top_frames = static_cast<jclass>(env->NewGlobalRef(top_frames.GetData().get()));
  binding->top_frames_init = LiveFramesMethod(env, binding->top_frames, "<init>", "(I)V");
  if (binding->get_locals == nullptr || binding->walk == nullptr ||
      binding->long_value == nullptr || binding->top_frames_init == nullptr ||
      !LiveFramesShareTopFrames(env, binding)) {
    return false;
  }
  binding->walker = env->NewGlobalRef(walker.get());
  LiveFramesBindSlot64(env, binding);
  LiveFramesBindLocals(env, binding);
  return true;
}

// The string at `index` of `array` in native form; empty for null.
std::string LiveFramesText(JNIEnv* env, jobjectArray array, jsize index) {
  JniLocalRef text(env->GetObjectArrayElement(array, index));
  return JniToNativeString(text.get());
}

}  // namespace

bool BindLiveFramesWithClassLoader(jobject class_loader) {
  if (live_frames_bound.load(std::memory_order_acquire)) return true;
  JNIEnv* env = jni();
  if (env->ExceptionCheck()) return true;  // not ours to clear: walks stay off
  LiveFramesBinding binding;
  if (!LiveFramesBind(env, class_loader, &binding)) {
    // The references made so far stay: a binding is made once per process.
    LOG(WARNING) << "The JVM's live stack frames are not available: snapshots read each "
                    "variable through JVMTI";
    return true;
  }
  live_frames_binding = binding;
  live_frames_bound.store(true, std::memory_order_release);
  // The first walk of a JVM initialises and links the walker's classes, which takes milliseconds:
  // one walk here, whatever it finds, spares the first snapshot that cost.
  LiveFrames::Walk(1);
  return true;
}

bool IsLiveFramesBound() { return live_frames_bound.load(std::memory_order_acquire); }

std::unique_ptr<LiveFrames> LiveFrames::Walk(jint count) {
  if (count <= 0 || live_frames_walking || !IsLiveFramesBound()) return nullptr;
  JNIEnv* env = jni();
  if (env->ExceptionCheck()) return nullptr;
  const LiveFramesBinding& binding = live_frames_binding;
  live_frames_walking = true;
  std::unique_ptr<LiveFrames> walked(new LiveFrames());
  JniLocalRef made;
  jobject function = nullptr;
  if (count <= kSharedTopFrames) {
    function = binding.shared_top_frames[count - 1];
  } else {
    made.reset(env->NewObject(binding.top_frames, binding.top_frames_init, count));
    function = made.get();
  }
  JniLocalRef result;
  if (!LiveFramesFailed(env) && function != nullptr) {
    result.reset(env->CallObjectMethod(binding.walker, binding.walk, function));
  }
  live_frames_walking = false;
  if (LiveFramesFailed(env) || result == nullptr) return nullptr;

  // The function's five arrays, each with an element per frame.
  const auto arrays = static_cast<jobjectArray>(result.get());
  if (env->GetArrayLength(arrays) != kTopFramesArrays) return nullptr;
  JniLocalRef frames(env->GetObjectArrayElement(arrays, kFramesArray));
  JniLocalRef indexes(env->GetObjectArrayElement(arrays, kBytecodeIndexesArray));
  JniLocalRef classes(env->GetObjectArrayElement(arrays, kDeclaringClassesArray));
  JniLocalRef names(env->GetObjectArrayElement(arrays, kMethodNamesArray));
  JniLocalRef descriptors(env->GetObjectArrayElement(arrays, kDescriptorsArray));
  if (LiveFramesFailed(env) || frames == nullptr || indexes == nullptr || classes == nullptr ||
      names == nullptr || descriptors == nullptr) {
    return nullptr;
  }
  const auto frame_array = static_cast<jobjectArray>(frames.get());
  const jsize length = env->GetArrayLength(frame_array);
  for (const JniLocalRef* array : {&indexes, &classes, &names, &descriptors}) {
    if (env->GetArrayLength(static_cast<jarray>(array->get())) != length) return nullptr;
  }
  std::vector<jint> bytecode_indexes(static_cast<size_t>(length));
  env->GetIntArrayRegion(static_cast<jintArray>(indexes.get()), 0, length,
                         bytecode_indexes.data());
  if (LiveFramesFailed(env)) return nullptr;
  walked->frames_.resize(static_cast<size_t>(length));
  for (jsize i = 0; i < length; ++i) {
    JniLocalRef frame(env->GetObjectArrayElement(frame_array, i));
    if (LiveFramesFailed(env) || frame == nullptr) return nullptr;
    Frame& out = walked->frames_[static_cast<size_t>(i)];
    out.locals.reset(binding.locals != nullptr
                         ? env->GetObjectField(frame.get(), binding.locals)
                         : env->CallObjectMethod(frame.get(), binding.get_locals));
    if (LiveFramesFailed(env)) return nullptr;
    out.bytecode_index = bytecode_indexes[static_cast<size_t>(i)];
    out.declaring_class.reset(
        env->GetObjectArrayElement(static_cast<jobjectArray>(classes.get()), i));
    out.method_name = LiveFramesText(env, static_cast<jobjectArray>(names.get()), i);
    out.descriptor = LiveFramesText(env, static_cast<jobjectArray>(descriptors.get()), i);
    if (LiveFramesFailed(env)) return nullptr;
  }
  return walked;
}

bool LiveFrames::IsFrameOf(jint depth, jmethodID method, jlocation location) const {
  if (depth < 0 || depth >= size() || method == nullptr) return false;
  const Frame& frame = frames_[static_cast<size_t>(depth)];
  if (frame.bytecode_index != location || frame.declaring_class == nullptr) return false;
  char* name = nullptr;
  char* signature = nullptr;
  if (jvmti()->GetMethodName(method, &name, &signature, nullptr) != JVMTI_ERROR_NONE) return false;
  const bool same_method = frame.method_name == name && frame.descriptor == signature;
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(name));
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(signature));
  if (!same_method) return false;
  JniLocalRef declaring = GetMethodDeclaringClass(method);
  return declaring != nullptr && jni()->IsSameObject(declaring.get(), frame.declaring_class.get());
}

bool LiveFrames::Read(jint depth, jint slot, JType type, JVariant* result) const {
  if (depth < 0 || depth >= size() || slot < 0) return false;
  const Frame& frame = frames_[static_cast<size_t>(depth)];
  if (frame.locals == nullptr) return false;
  JNIEnv* env = jni();
  const auto locals = static_cast<jobjectArray>(frame.locals.get());
  // A two-slot value is the word of its second slot.
  const bool wide = type == JType::Long || type == JType::Double;
  const int64_t index = static_cast<int64_t>(slot) + (wide ? 1 : 0);
  if (index >= env->GetArrayLength(locals)) return false;
  JniLocalRef element(env->GetObjectArrayElement(locals, static_cast<jsize>(index)));
  const LiveFramesBinding& binding = live_frames_binding;
  const bool primitive =
      element != nullptr && env->IsInstanceOf(element.get(), binding.primitive_slot);
  if (type == JType::Object) {
    if (primitive) return false;
    result->attach_ref(JVariant::ReferenceKind::Local, element.release());
    return true;
  }
  if (!primitive || type == JType::Void) return false;
  jlong word = 0;
  if (binding.slot64 != nullptr && env->IsInstanceOf(element.get(), binding.slot64)) {
    word = env->GetLongField(element.get(), binding.slot64_value);
  } else {
    word = env->CallLongMethod(element.get(), binding.long_value);
    if (LiveFramesFailed(env)) return false;
  }
  *result = JVariant::FromSlotWord(type, word);
  return true;
}

}  // namespace zuraradi::zuvo
