/*
 * Implements the checked slow paths and two-cell accesses of a method's local variables. Each
 * accessor first passes CheckIndex, and only then touches the cells. Writers run ReleaseCell
 * before setting the new type, since the old type decides whether a reference must be deleted.
 * Readers compare the stored type and report a mismatch through the same provider.
 */
#include "zuraradi/zuvo/debuglets/java/vuredodu_locals.h"

#include <string>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::vuredodu {

// The slots_ initialiser reads size_, so size_ must stay declared before it. A size of 0 or less
// still allocates one slot, but size_ is 0 and CheckIndex rejects every index.
VureDoduLocals::VureDoduLocals(VureDoduInternalErrorProvider* provider, int32_t size)
    : provider_(provider), size_(size < 0 ? 0 : size), slots_(new Slot[size_ < 1 ? 1 : size_]) {}

// With size_ 4 and cells 2, index 2 passes (2 + 2 - 1 = 3) and index 3 fails (4).
bool VureDoduLocals::CheckIndex(int32_t index, int32_t cells) {
  // 64-bit arithmetic: index + 1 must not wrap for the largest index.
  if (index >= 0 && static_cast<int64_t>(index) + cells - 1 < size_) return true;
  ReportVureDoduInternalError(provider_, "bad local variable index $0", {std::to_string(index)});
  return false;
}

void VureDoduLocals::ReleaseCell(int32_t index) {
  Slot& slot = slots_[index];
  // Other cells hold primitive bits in the same union, which must not reach JNI as a reference.
  if (slot.type == Slot::Type::Object && slot.value.object != nullptr) {
    jni()->DeleteLocalRef(slot.value.object);
  }
  slot.value.object = nullptr;
}

void VureDoduLocals::SetLocalObject(int32_t index, jobject object) {
  if (!CheckIndex(index, 1)) return;
  ReleaseCell(index);
  slots_[index].type = Slot::Type::Object;
  slots_[index].value.object = object == nullptr ? nullptr : jni()->NewLocalRef(object);
}

void VureDoduLocals::SetLocalChecked(int32_t index, Slot::Type type, int32_t value) {
  if (!CheckIndex(index, 1)) return;
  ReleaseCell(index);
  slots_[index].type = type;
  slots_[index].value.primitive = value;
}

void VureDoduLocals::SetLocal2(int32_t index, Slot::Type type, int64_t value) {
  if (!CheckIndex(index, 2)) return;
  ReleaseCell(index);
  // The upper cell may hold an Object of its own, whose reference would otherwise be lost.
  ReleaseCell(index + 1);
  const uint64_t bits = static_cast<uint64_t>(value);
  slots_[index].type = type;
  slots_[index].value.primitive = static_cast<int32_t>(static_cast<uint32_t>(bits));
  slots_[index + 1].type = Slot::Type::Empty;
  slots_[index + 1].value.primitive = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
}

jobject VureDoduLocals::GetLocalObject(int32_t index) {
  if (!CheckIndex(index, 1)) return nullptr;
  const Slot& slot = slots_[index];
  if (slot.type != Slot::Type::Object) {
    ReportVureDoduInternalError(provider_,
                                "local variable $0 type mismatch, expected: Object, actual: $1",
                                {std::to_string(index), SlotTypeName(slot.type)});
    return nullptr;
  }
  return slot.value.object;
}

int32_t VureDoduLocals::GetLocalChecked(int32_t index, Slot::Type expected) {
  if (!CheckIndex(index, 1)) return 0;
  const Slot& slot = slots_[index];
  if (slot.type != expected) {
    ReportVureDoduInternalError(
        provider_, "local variable $0 type mismatch, expected: $1, actual: $2",
        {std::to_string(index), SlotTypeName(expected), SlotTypeName(slot.type)});
    return 0;
  }
  return slot.value.primitive;
}

int64_t VureDoduLocals::GetLocal2(int32_t index, Slot::Type expected) {
  if (!CheckIndex(index, 2)) return 0;
  const Slot& low = slots_[index];
  const Slot& high = slots_[index + 1];
  // An int stored at index + 1 breaks the pair: the upper cell is no longer Empty, so the read is
  // refused.
  if (low.type != expected || high.type != Slot::Type::Empty) {
    ReportVureDoduInternalError(
        provider_, "local variable $0 type mismatch, expected: { $1, void }, actual: { $2, $3 }",
        {std::to_string(index), SlotTypeName(expected), SlotTypeName(low.type),
         SlotTypeName(high.type)});
    return 0;
  }
  // The low half goes through uint32_t to prevent sign extension: low -1 with high 0 gives
  // 4294967295, not -1.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high.value.primitive))
                               << 32) |
                              static_cast<uint32_t>(low.value.primitive));
}

}  // namespace zuraradi::zuvo::vuredodu
