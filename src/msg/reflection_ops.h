// ReflectionOps: copy, clear, merge and the required-field checks of any message, written once
// over its descriptor and reflection. The message base class uses them for every message that
// has no generated versions (and for merges between messages of different classes).
//
// Stateless and lock-free; the caller owns the messages for the duration (one writer, or any
// number of readers). Merging a message into itself or into another type, and asking for the
// reflection of a message that has none, end the process.
#ifndef MSG_REFLECTION_OPS_H_
#define MSG_REFLECTION_OPS_H_

#include <string>
#include <vector>

namespace msg {

class Descriptor;
class FieldDescriptor;
class Message;
class Reflection;

namespace internal {

class ReflectionOps {
 public:
  ReflectionOps() = delete;

  // Clear(to), then Merge(from, to); nothing when both are the same message.
  static void Copy(const Message& from, Message* to);
  // Clears every set field, then empties the unknown fields (creating no set).
  static void Clear(Message* message);
  // Whether every required field, at every level, is present.
  static bool IsInitialized(const Message& message);
  // Merges the set fields of `from` into `to`: singular values overwrite, repeated ones append,
  // sub-messages merge; then `from`'s unknown fields are appended.
  static void Merge(const Message& from, Message* to);
  // Appends `prefix` + the path of each missing required field ("a.b[1].name",
  // "(pkg.ext).name").
  static void FindInitializationErrors(const Message& message, const std::string& prefix,
                                       std::vector<std::string>* errors);
};

// Whether `type` declares a required field of its own.
bool HasRequiredFields(const Descriptor* type);

// The path prefix of a sub-message: `prefix`, the field's name (an extension's full name in
// parentheses), "[index]" unless index is -1, and ".".
std::string SubMessagePrefix(const std::string& prefix, const FieldDescriptor* field, int index);

// The message's reflection; ends the process when it has none.
const Reflection* GetReflectionOrDie(const Message& message);

}  // namespace internal
}  // namespace msg

#endif  // MSG_REFLECTION_OPS_H_
