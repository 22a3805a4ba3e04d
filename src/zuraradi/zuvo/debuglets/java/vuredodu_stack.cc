/*
 * Keeps the operand cells in one fixed array in which depth_ is both the count of live cells and
 * the index of the next free one. A push checks for room and writes at depth_; a pop steps depth_
 * back and compares the cell's tag before giving out the payload. The inline pushes and pops fall
 * back to the Checked functions here, which repeat the test to tell overflow, underflow and a
 * wrong tag apart. A long or double lies as a typed low half with an Empty high half above it, and
 * the two-cell operations depend on that order.
 */
#include "zuraradi/zuvo/debuglets/java/vuredodu_stack.h"

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::vuredodu {

namespace {

// The unsigned casts keep the bits as they are: 0x1FFFFFFFF gives a low half of -1 and a high half
// of 1.
int32_t VdsLowHalf(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

int32_t VdsHighHalf(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32));
}

std::string VdsJTypeNumber(JType type) { return std::to_string(static_cast<int>(type)); }

}  // namespace

// A negative size counts as 0, and a capacity of 0 still allocates one slot, though each push is
// then reported as an overflow. capacity_ must stay declared before slots_, whose initializer
// reads it.
VureDoduStack::VureDoduStack(VureDoduInternalErrorProvider* provider,
                             std::function<void()> raise_null_pointer_exception, int32_t size)
    : provider_(provider),
      raise_null_pointer_exception_(std::move(raise_null_pointer_exception)),
      capacity_(size < 0 ? 0 : size),
      slots_(new Slot[capacity_ < 1 ? 1 : capacity_]) {}

void VureDoduStack::Report(const char* format, std::vector<std::string> parameters,
                           VureDoduSourceSite site) {
  ReportVureDoduInternalError(provider_, format, std::move(parameters), site);
}

void VureDoduStack::PushStackObject(jobject object) {
  // Room is checked before the reference is made, so an overflow leaves no extra local reference
  // behind.
  if (depth_ >= capacity_) {
    Report("stack overflow");
    return;
  }
  Slot& slot = slots_[depth_++];
  slot.type = Slot::Type::Object;
  slot.value.object = object == nullptr ? nullptr : jni()->NewLocalRef(object);
}

void VureDoduStack::PushStackChecked(Slot::Type type, int32_t value) {
  if (depth_ >= capacity_) {
    Report("stack overflow");
    return;
  }
  Slot& slot = slots_[depth_++];
  slot.type = type;
  // Clearing the pointer member first keeps a reference from an earlier use of the cell from
  // lingering beside the number.
  slot.value.object = nullptr;
  slot.value.primitive = value;
}

void VureDoduStack::PushStack2Checked(Slot::Type type, int64_t value) {
  // Both cells must fit before either is written, so an overflow never leaves half a value: with
  // capacity 4, depth 2 passes and depth 3 is reported.
  if (depth_ + 1 >= capacity_) {
    Report("stack overflow");
    return;
  }
  PushStack(type, VdsLowHalf(value));
  PushStack(Slot::Type::Empty, VdsHighHalf(value));
}

// Boolean, byte, char and short all become Int cells, as in the JVM's own operand stack, so
// PopStackAny needs the JType again to narrow them.
void VureDoduStack::PushStackAny(const JVariant& value) {
  switch (value.type()) {
    case JType::Void:
      return;
    case JType::Boolean: {
      jboolean v = 0;
      value.get(&v);
      PushStack(Slot::Type::Int, static_cast<int32_t>(static_cast<uint8_t>(v)));
      return;
    }
    case JType::Byte: {
      jbyte v = 0;
      value.get(&v);
      // A jbyte widens with its sign, so -1 stays -1, whereas the jchar 0xFFFF below becomes
      // 65535.
      PushStack(Slot::Type::Int, v);
      return;
    }
    case JType::Char: {
      jchar v = 0;
      value.get(&v);
      PushStack(Slot::Type::Int, v);
      return;
    }
    case JType::Short: {
      jshort v = 0;
      value.get(&v);
      PushStack(Slot::Type::Int, v);
      return;
    }
    case JType::Int: {
      jint v = 0;
      value.get(&v);
      PushStack(Slot::Type::Int, v);
      return;
    }
    case JType::Long: {
      jlong v = 0;
      value.get(&v);
      PushStack2(Slot::Type::Long, v);
      return;
    }
    case JType::Float: {
      jfloat v = 0;
      value.get(&v);
      // The cell holds the float's bit pattern, not a converted number: 1.0f is stored as
      // 0x3F800000, and PopStackAny casts it back.
      PushStack(Slot::Type::Float, std::bit_cast<int32_t>(v));
      return;
    }
    case JType::Double: {
      jdouble v = 0;
      value.get(&v);
      PushStack2(Slot::Type::Double, std::bit_cast<int64_t>(v));
      return;
    }
    case JType::Object: {
      jobject v = nullptr;
      value.get(&v);
      PushStackObject(v);
      return;
    }
  }
  Report("bad type $0", {VdsJTypeNumber(value.type())});
}

jobject VureDoduStack::PopStackObject() {
  if (depth_ < 1) {
    Report("stack underflow");
    return nullptr;
  }
  Slot& slot = slots_[--depth_];
  if (slot.type != Slot::Type::Object) {
    Report("stack slot type mismatch: actual = $0, expected = object", {SlotTypeName(slot.type)});
    return nullptr;
  }
  jobject object = slot.value.object;
  slot.type = Slot::Type::Empty;
  slot.value.object = nullptr;
  return object;
}

// PopStackObject also gives null after an underflow or a wrong tag, so the null action runs after
// those reports too.
jobject VureDoduStack::PopStackObjectNonNull() {
  jobject object = PopStackObject();
  if (object == nullptr) raise_null_pointer_exception_();
  return object;
}

jobject VureDoduStack::PopStackObjectInstanceOf(jclass cls) {
  // Checked before the pop, so a missing class leaves the object on the stack.
  if (cls == nullptr) {
    Report("class object not available");
    return nullptr;
  }
  jobject object = PopStackObject();
  // Null has to be caught before IsInstanceOf, which answers true for a null object with any
  // class.
  if (object == nullptr) {
    raise_null_pointer_exception_();
    return nullptr;
  }
  if (jni()->IsInstanceOf(object, cls)) return object;
  Report("object on stack ($0) is not an instance of $1",
         {TypeNameFromJObjectSignature(GetObjectClassSignature(object)),
          TypeNameFromJObjectSignature(GetClassSignature(cls))});
  // The caller gets null and could not release the popped reference, so it is deleted here, after
  // the report has read the object's class.
  jni()->DeleteLocalRef(object);
  return nullptr;
}

int32_t VureDoduStack::PopStackChecked(Slot::Type expected) {
  if (depth_ < 1) {
    Report("stack underflow");
    return 0;
  }
  Slot& slot = slots_[--depth_];
  if (slot.type != expected) {
    Report("stack slot type mismatch: actual = $0, expected = $1",
           {SlotTypeName(slot.type), SlotTypeName(expected)});
    return 0;
  }
  slot.type = Slot::Type::Empty;
  return slot.value.primitive;
}

int64_t VureDoduStack::PopStack2Checked(Slot::Type expected) {
  if (depth_ < 2) {
    Report("stack underflow");
    return 0;
  }
  // Both cells are consumed together, and depth_ then indexes the low half.
  depth_ -= 2;
  Slot& low = slots_[depth_];
  const Slot& high = slots_[depth_ + 1];
  if (low.type != expected || high.type != Slot::Type::Empty) {
    Report("stack slot type mismatch: actual = [$0, $1], expected = [$2, empty]",
           {SlotTypeName(low.type), SlotTypeName(high.type), SlotTypeName(expected)});
    return 0;
  }
  low.type = Slot::Type::Empty;
  // The low half must pass through uint32_t, or a negative one would sign-extend over the high
  // half: low -1 and high 1 give 0x1FFFFFFFF, not -1.
  return static_cast<int64_t>(
      (static_cast<uint64_t>(static_cast<uint32_t>(high.value.primitive)) << 32) |
      static_cast<uint32_t>(low.value.primitive));
}

// Narrow types are cut from an Int cell by a cast, so an Int of 300 popped as Byte gives 44, while
// Boolean maps any nonzero value to true.
JVariant VureDoduStack::PopStackAny(JType type) {
  switch (type) {
    case JType::Boolean:
      return JVariant::Boolean(PopStack(Slot::Type::Int) != 0 ? JNI_TRUE : JNI_FALSE);
    case JType::Byte:
      return JVariant::Byte(static_cast<jbyte>(PopStack(Slot::Type::Int)));
    case JType::Char:
      return JVariant::Char(static_cast<jchar>(PopStack(Slot::Type::Int)));
    case JType::Short:
      return JVariant::Short(static_cast<jshort>(PopStack(Slot::Type::Int)));
    case JType::Int:
      return JVariant::Int(PopStack(Slot::Type::Int));
    case JType::Long:
      return JVariant::Long(PopStack2(Slot::Type::Long));
    case JType::Float:
      return JVariant::Float(std::bit_cast<jfloat>(PopStack(Slot::Type::Float)));
    case JType::Double:
      return JVariant::Double(std::bit_cast<jdouble>(PopStack2(Slot::Type::Double)));
    case JType::Object:
      return JVariant::AttachRef(JVariant::ReferenceKind::Local, PopStackObject());
    case JType::Void:
      break;
  }
  Report("bad type $0", {VdsJTypeNumber(type)});
  return JVariant();
}

jobject VureDoduStack::PeekStackObject() {
  if (depth_ < 1) {
    Report("stack underflow");
    return nullptr;
  }
  const Slot& slot = slots_[depth_ - 1];
  if (slot.type != Slot::Type::Object) {
    Report("stack slot type mismatch: actual = $0, expected = object", {SlotTypeName(slot.type)});
    return nullptr;
  }
  return slot.value.object;
}

// The target is overwritten without releasing what it held, so `to` must be a cell at or above
// depth_, as both callers ensure.
void VureDoduStack::CopyCell(int32_t from, int32_t to) {
  const Slot& source = slots_[from];
  Slot& target = slots_[to];
  target.type = source.type;
  if (source.type == Slot::Type::Object) {
    target.value.object =
        source.value.object == nullptr ? nullptr : jni()->NewLocalRef(source.value.object);
  } else {
    target.value = source.value;
  }
}

void VureDoduStack::StackDup() {
  if (depth_ <= 0 || depth_ >= capacity_) {
    Report("stack overflow or underflow");
    return;
  }
  const Slot::Type top = slots_[depth_ - 1].type;
  // A Long or Double tag on top means a low half whose Empty partner is gone, since a whole pair
  // has the Empty cell on top.
  if (top == Slot::Type::Long || top == Slot::Type::Double) {
    Report("unexpected double slot primitive");
    return;
  }
  CopyCell(depth_ - 1, depth_);
  ++depth_;
}

void VureDoduStack::StackDup2() {
  if (depth_ <= 1 || depth_ + 1 >= capacity_) {
    Report("stack overflow or underflow");
    return;
  }
  // Copying the lower cell first keeps the order, so a long stays low half then Empty. At depth 2
  // with capacity 4, cells 0 and 1 go to 2 and 3.
  CopyCell(depth_ - 2, depth_);
  CopyCell(depth_ - 1, depth_ + 1);
  depth_ += 2;
}

void VureDoduStack::Swap(int32_t i, int32_t j) {
  if (i <= 0 || j <= 0 || i == j || depth_ < i || depth_ < j) {
    Report("bad arguments $0, $1", {std::to_string(i), std::to_string(j)});
    return;
  }
  // Tag and payload move together, so references change place without any JNI call. At depth 3,
  // positions 1 and 2 are slots 2 and 1.
  std::swap(slots_[depth_ - i], slots_[depth_ - j]);
}

// Drops a single cell, so a long or double takes two calls. Deleting the reference keeps
// interpreted loops from piling up local references until the frame is popped.
void VureDoduStack::Discard() {
  if (depth_ < 1) {
    Report("stack underflow");
    return;
  }
  Slot& slot = slots_[--depth_];
  if (slot.type == Slot::Type::Object && slot.value.object != nullptr) {
    jni()->DeleteLocalRef(slot.value.object);
  }
  slot.type = Slot::Type::Empty;
  slot.value.object = nullptr;
}

}  // namespace zuraradi::zuvo::vuredodu
