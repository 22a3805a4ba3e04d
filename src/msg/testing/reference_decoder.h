// A slow reference decoder of the wire format for the tests: written from the format's rules and
// sharing no code with the parsers, it decodes bytes as one of the test-schema types into a
// neutral tree of values and says whether the input is valid. The parsers' results are turned
// into the same tree (reference_view.h) and compared with it.
//
// Rules it applies: tags of at most 5 bytes (value modulo 2^32), varints of at most 10,
// length prefixes of at most 5 and at most 2^31 - 17; field number 0, wire types 6 and 7, the
// zero tag and a misplaced end-group tag are invalid; a known field with another wire type is
// unknown. Singular fields keep the last value, repeated fields append (scalars in either
// encoding), sub-messages and groups merge, lazy sub-messages concatenate their bytes (see
// Options for what they must hold). Invalid enum values and unknown fields are kept as canonical
// bytes in input order. Nesting takes one level of a budget of 100 per sub-message, group and
// unknown group. Strict UTF-8 fields must hold well-formed UTF-8.
//
// Test-only; no shared state, thread-compatible.
#ifndef MSG_TESTING_REFERENCE_DECODER_H_
#define MSG_TESTING_REFERENCE_DECODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtest {
namespace reference {

enum class Kind {
  kInt32, kInt64, kUInt32, kUInt64, kSInt32, kSInt64, kBool, kEnum,
  kFixed32, kFixed64, kSFixed32, kSFixed64, kFloat, kDouble,
  kBytes, kString, kStrictString,  // kStrictString: must be valid UTF-8
  kMessage, kGroup, kLazyMessage,
};

struct Type;

struct Field {
  uint32_t number;
  Kind kind;
  bool repeated = false;
  const Type* sub = nullptr;              // kMessage, kGroup, kLazyMessage
  bool (*enum_valid)(int32_t) = nullptr;  // kEnum
  bool required = false;
};

struct Type {
  std::string name;
  std::vector<Field> fields;
  // An extension range [first, last]: the reference decodes its fields as unknown ones, but
  // what a parser makes of them depends on the extensions registered in the process, so a
  // decoding that met one says so (Options::met_extension).
  uint32_t extensions_first = 0;
  uint32_t extensions_last = 0;
  const Field* Find(uint32_t number) const;
};

struct Message;

// One value of a field. Scalars: `bits` (32-bit signed kinds sign-extended, unsigned ones
// zero-extended, floats as their bit pattern, bools 0 or 1). Strings and lazy sub-messages:
// `bytes`. Sub-messages and groups, and a lazy sub-message a parser has decoded: `message`.
struct Value {
  uint64_t bits = 0;
  std::string bytes;
  std::unique_ptr<Message> message;
};

struct Message {
  const Type* type = nullptr;
  // Present fields by number; a singular field holds one value, a repeated one at least one.
  std::map<uint32_t, std::vector<Value>> fields;
  std::string unknown;
};

inline constexpr int kDepthBudget = 100;

struct Options {
  // Every message of the result must have its required fields.
  bool check_required = true;
  // Lazy sub-messages are decoded at once (parses that alias their input) and must decode as
  // their type; otherwise their bytes are held and need only be well formed: every field
  // treated as unknown.
  bool eager_lazy = false;
  int depth = kDepthBudget;
  // Set when the input holds a field of an extension range (the decoding then says nothing
  // about the parsers).
  bool* met_extension = nullptr;
};

// The decoding of `bytes` as `type`, or nothing when the input is invalid.
std::optional<Message> Decode(const Type& type, std::string_view bytes, Options options);

// Empty when `actual` holds what `expected` holds; else the first difference. A lazy value
// held as bytes on one side and as a message on the other is compared by decoding the bytes.
std::string Diff(const Message& expected, const Message& actual);

// The test schema as the reference knows it.
const Type& ScalarsType();
const Type& TreeType();
const Type& BranchType();
const Type& PersonType();
const Type& KindsType();
const Type& LeafType();

// Valid values of the test schema's enums.
bool LevelValid(int32_t value);  // -1 to 2
bool OddValid(int32_t value);    // odd numbers

}  // namespace reference
}  // namespace vtest

#endif  // MSG_TESTING_REFERENCE_DECODER_H_
