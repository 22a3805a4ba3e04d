// VureDoduStack: the operand stack of one interpreted method invocation, `size` cells (the
// method's max_stack) allocated once. Every operation checks the depth and the cell types against
// what the bytecode is supposed to do; a violation is reported to the provider as an internal
// error and the operation gives 0, null or a void JVariant (a pop that finds the wrong type has
// still consumed its cells).
//
// Object cells own their local references: pushing an object makes a new local reference, popping
// hands the cell's reference to the caller (who deletes it), peeking lends it. References still
// held at destruction belong to the JNI local frame the interpreter pops. A null where an object is
// required is not an internal error: it runs the null action, which raises NullPointerException in
// the interpreted code. Used only on the interpreter's thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_STACK_H_

#include <jni.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_internal_error.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_slot.h"

namespace zuraradi::zuvo::vuredodu {

class VureDoduStack {
 public:
  VureDoduStack(VureDoduInternalErrorProvider* provider,
                std::function<void()> raise_null_pointer_exception, int32_t size);
  VureDoduStack(const VureDoduStack&) = delete;
  VureDoduStack& operator=(const VureDoduStack&) = delete;

  // Pushes a new local reference of `object` (null stays null).
  void PushStackObject(jobject object);
  __attribute__((always_inline)) void PushStack(Slot::Type type, int32_t value) {
    if (depth_ >= capacity_) {
      PushStackChecked(type, value);
      return;
    }
    Slot& slot = slots_[depth_++];
    slot.type = type;
    slot.value.object = nullptr;
    slot.value.primitive = value;
  }
  // Pushes the low half typed `type`, then the high half as Empty.
  __attribute__((always_inline)) void PushStack2(Slot::Type type, int64_t value) {
    if (depth_ + 1 >= capacity_) {
      PushStack2Checked(type, value);
      return;
    }
    const auto bits = static_cast<uint64_t>(value);
    Slot* slot = &slots_[depth_];
    depth_ += 2;
    slot[0].type = type;
    slot[0].value.object = nullptr;
    slot[0].value.primitive = static_cast<int32_t>(static_cast<uint32_t>(bits));
    slot[1].type = Slot::Type::Empty;
    slot[1].value.object = nullptr;
    slot[1].value.primitive = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
  }
  // Pushes `value` by its JType (void pushes nothing).
  void PushStackAny(const JVariant& value);

  // The top object, owned by the caller; null on error or for Java null.
  jobject PopStackObject();
  // As PopStackObject, running the null action when the result is null.
  jobject PopStackObjectNonNull();
  // The top object when it is an instance of `cls`, owned by the caller; otherwise null (the null
  // action runs for Java null, anything else is an internal error).
  jobject PopStackObjectInstanceOf(jclass cls);
  __attribute__((always_inline)) int32_t PopStack(Slot::Type expected) {
    if (depth_ < 1 || slots_[depth_ - 1].type != expected) return PopStackChecked(expected);
    Slot& slot = slots_[--depth_];
    slot.type = Slot::Type::Empty;
    return slot.value.primitive;
  }
  __attribute__((always_inline)) int64_t PopStack2(Slot::Type expected) {
    if (depth_ < 2 || slots_[depth_ - 2].type != expected ||
        slots_[depth_ - 1].type != Slot::Type::Empty) {
      return PopStack2Checked(expected);
    }
    depth_ -= 2;
    Slot& low = slots_[depth_];
    low.type = Slot::Type::Empty;
    return static_cast<int64_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(slots_[depth_ + 1].value.primitive)) << 32) |
        static_cast<uint32_t>(low.value.primitive));
  }
  // A value of `type`, an object taken over as a local reference; void on error.
  JVariant PopStackAny(JType type);
  // The top object, lent (never delete it) and not popped; null on error or for Java null.
  jobject PeekStackObject();

  // Duplicates the top one-cell value.
  void StackDup();
  // Duplicates the top two cells (two one-cell values or one long/double).
  void StackDup2();
  // Exchanges the whole cells at positions `i` and `j` from the top (top = 1).
  void Swap(int32_t i, int32_t j);
  // Drops the top cell, deleting the reference it holds.
  void Discard();

  int32_t depth() const { return depth_; }

 private:
  void Report(const char* format, std::vector<std::string> parameters = {},
              VureDoduSourceSite site = VureDoduSourceSite::Current());
  // The primitive pushes and pops with every check: the inline forms above take the common case
  // and leave the rest (and its report) to these.
  void PushStackChecked(Slot::Type type, int32_t value);
  void PushStack2Checked(Slot::Type type, int64_t value);
  int32_t PopStackChecked(Slot::Type expected);
  int64_t PopStack2Checked(Slot::Type expected);
  // Copies cell `from` to `to`; an object copy gets its own local reference.
  void CopyCell(int32_t from, int32_t to);

  VureDoduInternalErrorProvider* provider_;
  std::function<void()> raise_null_pointer_exception_;
  int32_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  int32_t depth_ = 0;
};

}  // namespace zuraradi::zuvo::vuredodu

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_STACK_H_
