// VureDoduLocals: the local-variable array of one interpreted method invocation, `size` cells
// (the method's max_locals) allocated once, every one Empty at start. Each access is checked
// against the index range and the cell's type; a violation is reported to the provider as an
// internal error and the read gives 0 or null.
//
// Object cells own their local references: storing an object makes a new local reference,
// overwriting a non-null object deletes the old one, and reading lends the cell's reference.
// References still held at destruction belong to the JNI local frame the interpreter pops.
// Used only on the interpreter's thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_LOCALS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_LOCALS_H_

#include <jni.h>

#include <cstdint>
#include <memory>

#include "zuraradi/zuvo/debuglets/java/vuredodu_internal_error.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_slot.h"

namespace zuraradi::zuvo::vuredodu {

class VureDoduLocals {
 public:
  VureDoduLocals(VureDoduInternalErrorProvider* provider, int32_t size);
  VureDoduLocals(const VureDoduLocals&) = delete;
  VureDoduLocals& operator=(const VureDoduLocals&) = delete;

  // Cell `index` becomes an Object cell holding a new local reference of `object` (null stays
  // null).
  void SetLocalObject(int32_t index, jobject object);
  // Cell `index` becomes `type` with `value`.
  __attribute__((always_inline)) void SetLocal(int32_t index, Slot::Type type, int32_t value) {
    if (index < 0 || index >= size_ || slots_[index].type == Slot::Type::Object) {
      SetLocalChecked(index, type, value);
      return;
    }
    Slot& slot = slots_[index];
    slot.type = type;
    slot.value.object = nullptr;
    slot.value.primitive = value;
  }
  // Cells `index` and `index` + 1 take the low and high halves of `value`; the upper one is Empty.
  void SetLocal2(int32_t index, Slot::Type type, int64_t value);

  // The reference held by Object cell `index`, lent (never delete it); null on error.
  jobject GetLocalObject(int32_t index);
  // The value of cell `index`, which must be of `expected` type; 0 on error.
  __attribute__((always_inline)) int32_t GetLocal(int32_t index, Slot::Type expected) {
    if (index < 0 || index >= size_ || slots_[index].type != expected) {
      return GetLocalChecked(index, expected);
    }
    return slots_[index].value.primitive;
  }
  // The two-cell value at `index` of `expected` type; 0 on error.
  int64_t GetLocal2(int32_t index, Slot::Type expected);

  int32_t size() const { return size_; }

 private:
  // SetLocal and GetLocal with every check: the inline forms above take the common case and
  // leave the rest (and its report) to these.
  void SetLocalChecked(int32_t index, Slot::Type type, int32_t value);
  int32_t GetLocalChecked(int32_t index, Slot::Type expected);
  bool CheckIndex(int32_t index, int32_t cells);
  void ReleaseCell(int32_t index);

  VureDoduInternalErrorProvider* provider_;
  int32_t size_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace zuraradi::zuvo::vuredodu

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_LOCALS_H_
