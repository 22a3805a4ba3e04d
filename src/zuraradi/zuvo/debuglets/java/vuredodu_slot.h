// Slot: one 32-bit cell of the interpreter's operand stack or local-variable array.
//
// Representation:
//   - boolean, byte, char, short and int live in Int cells as a 32-bit int (boolean 0 or 1, byte
//     and short sign-extended, char zero-extended); a float lives in a Float cell as its IEEE-754
//     bits;
//   - a long or double takes two consecutive cells: the lower one typed Long or Double with the low
//     32 bits, the next one Empty with the high 32 bits (on the stack the Empty half is the top);
//   - an Object cell holds a JNI local reference (null is Java null) owned by its container.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_SLOT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_SLOT_H_

#include <jni.h>

#include <cstdint>

namespace zuraradi::zuvo::vuredodu {

struct Slot {
  enum class Type : int32_t {
    Empty = 0,
    Int = 1,
    Float = 2,
    Long = 3,
    Double = 4,
    Object = 5,
  };

  // A primitive occupies the low 32 bits; `object` is meaningful only in an Object cell.
  union Value {
    int32_t primitive;
    jobject object;
  };

  Type type = Type::Empty;
  Value value{.object = nullptr};
};

// The name used in messages: "empty", "int", "float", "long", "double", "object"; anything else
// is "<error>".
constexpr const char* SlotTypeName(Slot::Type type) {
  switch (type) {
    case Slot::Type::Empty:
      return "empty";
    case Slot::Type::Int:
      return "int";
    case Slot::Type::Float:
      return "float";
    case Slot::Type::Long:
      return "long";
    case Slot::Type::Double:
      return "double";
    case Slot::Type::Object:
      return "object";
  }
  return "<error>";
}

}  // namespace zuraradi::zuvo::vuredodu

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_SLOT_H_
