#include "zuraradi/zuvo/debuglets/java/interpreted_frame.h"

#include "core/debugging/internal/address_is_readable.h"
#include "core/log/log.h"
#include "core/status/statusor.h"
#include "util/java/vm_tables.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

using ::util::java::ReadVmValue;

// The JVM releases whose x86-64 interpreter frames hold the slots below at these places.
constexpr int kFirstFrameLayoutRelease = 11;
constexpr int kLastFrameLayoutRelease = 20;
// Words below an interpreter frame's frame pointer: its Method*, the address of its local slot 0
// and its bytecode pointer (saved by the interpreter before it calls into the VM).
constexpr int kFrameMethodWord = -3;
constexpr int kFrameLocalsWord = -7;
constexpr int kFrameBytecodeWord = -8;
// The return address and the caller's frame pointer sit between the frame pointer and the locals.
constexpr uintptr_t kFrameLinkageBytes = 2 * sizeof(int64_t);

// Where the fields used here lie, from the JVM's serviceability tables.
struct FrameLayout {
  bool usable = false;
  uint64_t thread_anchor = 0;          // JavaThread::_anchor
  uint64_t anchor_sp = 0;              // JavaFrameAnchor::_last_Java_sp
  uint64_t anchor_fp = 0;              // JavaFrameAnchor::_last_Java_fp
  uint64_t thread_stack_base = 0;      // JavaThread::_stack_base
  uint64_t thread_stack_size = 0;      // JavaThread::_stack_size
  uint64_t method_const_method = 0;    // Method::_constMethod
  uint64_t const_method_max_locals = 0;  // ConstMethod::_max_locals, a u2
  uint64_t const_method_bytes = 0;     // sizeof(ConstMethod): the bytecodes follow it
  jfieldID thread_address = nullptr;   // java.lang.Thread.eetop: its JavaThread*
};

// The JVM's release from JVMTI's version number; 0 when unknown.
int JvmRelease() {
  jint version = 0;
  if (jvmti() == nullptr || jvmti()->GetVersionNumber(&version) != JVMTI_ERROR_NONE) return 0;
  return static_cast<int>((static_cast<uint32_t>(version) & JVMTI_VERSION_MASK_MAJOR) >>
                          JVMTI_VERSION_SHIFT_MAJOR);
}

FrameLayout FindFrameLayout() {
  FrameLayout layout;
#if defined(__x86_64__)
  JNIEnv* env = jni();
  if (env == nullptr) return layout;
  const int release = JvmRelease();
  if (release < kFirstFrameLayoutRelease || release > kLastFrameLayoutRelease) {
    LOG(INFO) << "Locals are read through JVMTI: the interpreter frames of release " << release
              << " are not known";
    return layout;
  }
  // The JNI functions live in the JVM library, whose tables are then the right ones (not the
  // field getters: the JVM may generate those at run time).
  const auto* jvm_function = reinterpret_cast<const void*>(env->functions->GetVersion);
  const core::StatusOr<util::java::VmTables> tables =
      util::java::VmTables::OpenLibraryAt(jvm_function);
  const bool found =
      tables.ok() && tables->FieldOffset("JavaThread", "_anchor", &layout.thread_anchor) &&
      tables->FieldOffset("JavaFrameAnchor", "_last_Java_sp", &layout.anchor_sp) &&
      tables->FieldOffset("JavaFrameAnchor", "_last_Java_fp", &layout.anchor_fp) &&
      tables->FieldOffset("JavaThread", "_stack_base", &layout.thread_stack_base) &&
      tables->FieldOffset("JavaThread", "_stack_size", &layout.thread_stack_size) &&
      tables->FieldOffset("Method", "_constMethod", &layout.method_const_method) &&
      tables->FieldOffset("ConstMethod", "_max_locals", &layout.const_method_max_locals) &&
      tables->TypeSize("ConstMethod", &layout.const_method_bytes);
  if (!found) {
    LOG(INFO) << "Locals are read through JVMTI: the JVM's tables do not describe its frames";
    return layout;
  }
  const jclass thread_class = env->FindClass("java/lang/Thread");
  if (thread_class != nullptr) {
    layout.thread_address = env->GetFieldID(thread_class, "eetop", "J");
    env->DeleteLocalRef(thread_class);
  }
  if (env->ExceptionCheck()) env->ExceptionClear();
  layout.usable = layout.thread_address != nullptr;
  if (!layout.usable) LOG(INFO) << "Locals are read through JVMTI: no thread address field";
#endif
  return layout;
}

const FrameLayout& Layout() {
  static const FrameLayout layout = FindFrameLayout();
  return layout;
}

// The JavaThread last proven to be a readable record whose stack holds this thread's frames.
thread_local uintptr_t proven_java_thread = 0;

}  // namespace

bool InterpretedFrame::Locate(jthread thread, jmethodID method, jlocation location) {
  locals_ = nullptr;
  max_locals_ = 0;
  const FrameLayout& layout = Layout();
  if (!layout.usable || thread == nullptr || method == nullptr || location < 0) return false;
  const auto java_thread =
      static_cast<uintptr_t>(jni()->GetLongField(thread, layout.thread_address));
  if (java_thread == 0 || java_thread % sizeof(uintptr_t) != 0) return false;
  if (java_thread != proven_java_thread) {
    for (const uint64_t field :
         {layout.thread_stack_base, layout.thread_stack_size, layout.thread_anchor + layout.anchor_sp,
          layout.thread_anchor + layout.anchor_fp}) {
      if (!core::debugging_internal::AddressIsReadable(
              reinterpret_cast<const void*>(java_thread + field))) {
        return false;
      }
    }
  }
  // The thread's stack must hold this very function's frame: `thread` is the calling thread.
  const uintptr_t stack_base = ReadVmValue<uintptr_t>(java_thread + layout.thread_stack_base);
  const uintptr_t stack_size = ReadVmValue<uintptr_t>(java_thread + layout.thread_stack_size);
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (stack_size > stack_base || here < stack_base - stack_size || here >= stack_base) return false;
  proven_java_thread = java_thread;

  const uintptr_t sp = ReadVmValue<uintptr_t>(java_thread + layout.thread_anchor + layout.anchor_sp);
  const uintptr_t fp = ReadVmValue<uintptr_t>(java_thread + layout.thread_anchor + layout.anchor_fp);
  const auto lowest_word = static_cast<uintptr_t>(-kFrameBytecodeWord) * sizeof(int64_t);
  if (sp <= here || fp % sizeof(int64_t) != 0 || fp < sp + lowest_word ||
      fp >= stack_base - kFrameLinkageBytes) {
    return false;
  }
  const uintptr_t frame_method = ReadVmValue<uintptr_t>(fp + kFrameMethodWord * sizeof(int64_t));
  if (frame_method == 0 || frame_method != ReadVmValue<uintptr_t>(reinterpret_cast<uintptr_t>(method))) {
    return false;
  }
  const uintptr_t const_method = ReadVmValue<uintptr_t>(frame_method + layout.method_const_method);
  const uintptr_t bytecode = ReadVmValue<uintptr_t>(fp + kFrameBytecodeWord * sizeof(int64_t));
  if (const_method == 0 ||
      bytecode != const_method + layout.const_method_bytes + static_cast<uintptr_t>(location)) {
    return false;
  }
  const jint max_locals = ReadVmValue<uint16_t>(const_method + layout.const_method_max_locals);
  const uintptr_t locals = ReadVmValue<uintptr_t>(fp + kFrameLocalsWord * sizeof(int64_t));
  if (max_locals == 0) return false;  // the frame has no slot to read
  const uintptr_t lowest_local = locals - static_cast<uintptr_t>(max_locals - 1) * sizeof(int64_t);
  if (locals % sizeof(int64_t) != 0 || locals >= stack_base || locals < lowest_local ||
      lowest_local < fp + kFrameLinkageBytes) {
    return false;
  }
  locals_ = reinterpret_cast<const int64_t*>(locals);
  max_locals_ = max_locals;
  return true;
}

bool InterpretedFrame::Read(jint slot, JType type, JVariant* result) const {
  if (type == JType::Object || type == JType::Void) return false;
  // A two-slot value is the word of its second slot.
  const bool wide = type == JType::Long || type == JType::Double;
  const int64_t index = static_cast<int64_t>(slot) + (wide ? 1 : 0);
  if (locals_ == nullptr || slot < 0 || index >= max_locals_) return false;
  *result = JVariant::FromSlotWord(type, locals_[-index]);
  return true;
}

}  // namespace zuraradi::zuvo
