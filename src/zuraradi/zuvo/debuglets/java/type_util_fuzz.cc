// Fuzz target: the JNI type signatures of type_util.h, on any bytes and on built signatures.
//
// Input: the whole input is a text that every function reads (a signature, a method descriptor,
// a class signature, a file name's directory). Each must answer without reading outside it, and
// the answers are checked against the header's rules: the kind comes from the first character
// and a character that is no signature is logged once, the element of an array strips one "[",
// Java names count the dimensions and print the innermost type, a descriptor's arguments are the
// field types of the JVM's grammar (a class name runs to its ";", unchecked).
//
// The same bytes then drive a grammar: a few argument types and a return type (primitives,
// arrays of any depth, classes whose names mix packages, "$" and stray bytes), written as a
// descriptor. The parser must give back exactly those types, and each type's Java name, binary
// name, element type and source path must be those the header describes for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log_severity.h"
#include "core/log/check.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/log/internal/globals.h"
#include "core/strings/escaping.h"
#include "testing/log_records.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace {

using zuraradi::zuvo::JMethodSignature;
using zuraradi::zuvo::JSignature;
using zuraradi::zuvo::JType;
using zuraradi::zuvo::WellKnownJClass;

constexpr size_t kTypeUtilFuzzMaxArguments = 6;
constexpr size_t kTypeUtilFuzzMaxDimensions = 4;
constexpr size_t kTypeUtilFuzzMaxNameBytes = 12;
// The characters of the text that are also looked up one by one.
constexpr size_t kTypeUtilFuzzMaxCheckedCharacters = 32;

// The signature characters of the primitive kinds and void, by JType number, and their names.
constexpr std::string_view kFuzzPrimitiveLetters = "VZBCSIJFD";
constexpr const char* kFuzzPrimitiveNames[] = {"void", "boolean", "byte",  "char",  "short",
                                               "int",  "long",    "float", "double"};

std::string Shown(std::string_view text) { return "\"" + core::CHexEscape(text) + "\""; }

std::string Shown(const JSignature& signature) {
  return std::to_string(static_cast<int>(signature.type)) + ":" +
         Shown(signature.object_signature);
}

bool SameSignature(const JSignature& a, const JSignature& b) {
  return a.type == b.type && a.object_signature == b.object_signature;
}

// The kind the header gives a signature character; `valid` says whether it is one.
JType ReferenceKind(char c, bool* valid) {
  *valid = true;
  const size_t primitive = kFuzzPrimitiveLetters.find(c);
  if (c != '\0' && primitive != std::string_view::npos) return static_cast<JType>(primitive);
  if (c == 'L' || c == '[') return JType::Object;
  *valid = false;
  return JType::Void;
}

JType ReferenceKind(char c) {
  bool valid = false;
  return ReferenceKind(c, &valid);
}

// The type of a signature by its first character (the header's JSignatureFromSignature).
JSignature ReferenceSignature(std::string_view text) {
  const JType kind = ReferenceKind(text.empty() ? '\0' : text[0]);
  if (kind == JType::Object) return JSignature{kind, std::string(text)};
  return JSignature{kind, ""};
}

// The dotted class name: one character for each character before the first ";", "/" as ".",
// "$" as "." unless the next character of the text is "$", a digit or ";".
std::string ReferenceDottedName(std::string_view text) {
  if (!text.empty() && text[0] == 'L') text.remove_prefix(1);
  std::string name;
  for (size_t i = 0; i < text.size() && text[i] != ';'; ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool keeps_dollar = i + 1 < text.size() && (next == '$' || next == ';' ||
                                                      (next >= '0' && next <= '9'));
    name += c == '/' ? '.' : c == '$' && !keeps_dollar ? '.' : c;
  }
  return name;
}

// The Java name of an object signature: the innermost type after the leading "[", then one "[]"
// for each of them.
std::string ReferenceJavaName(std::string_view text) {
  if (text.empty()) return "java.lang.Object";
  size_t dimensions = 0;
  while (dimensions < text.size() && text[dimensions] == '[') ++dimensions;
  if (dimensions == 0) return ReferenceDottedName(text);
  const std::string_view inner = text.substr(dimensions);
  std::string name;
  if (inner.empty() || ReferenceKind(inner[0]) != JType::Object) {
    name = kFuzzPrimitiveNames[static_cast<size_t>(ReferenceKind(inner.empty() ? '\0' : inner[0]))];
  } else {
    name = ReferenceDottedName(inner);
  }
  for (size_t d = 0; d < dimensions; ++d) name += "[]";
  return name;
}

// A field type of the JVM's descriptor grammar at `*p`: a primitive letter, "L" up to and with
// the next ";", or "[" and a field type. False when there is none.
bool ReferenceFieldType(std::string_view text, size_t* p, JSignature* out) {
  const size_t start = *p;
  size_t at = start;
  while (at < text.size() && text[at] == '[') ++at;
  if (at >= text.size()) return false;
  const char c = text[at];
  if (c == 'L') {
    const size_t semicolon = text.find(';', at + 1);
    if (semicolon == std::string_view::npos) return false;
    *p = semicolon + 1;
  } else if (c != 'V' && c != '\0' && kFuzzPrimitiveLetters.find(c) != std::string_view::npos) {
    *p = at + 1;
  } else {
    return false;
  }
  const std::string_view field = text.substr(start, *p - start);
  *out = field.size() == 1 ? JSignature{ReferenceKind(c), ""}
                           : JSignature{JType::Object, std::string(field)};
  return true;
}

// ParseJMethodSignature as the header states it.
bool ReferenceParseMethod(std::string_view text, JMethodSignature* out) {
  out->return_type = JSignature{};
  out->arguments.clear();
  if (text.empty() || text[0] != '(') return false;
  size_t p = 1;
  while (p < text.size() && text[p] != ')') {
    JSignature argument;
    if (!ReferenceFieldType(text, &p, &argument)) return false;
    out->arguments.push_back(argument);
  }
  if (p + 1 >= text.size()) return false;  // no ")" or nothing after it
  out->return_type = ReferenceSignature(text.substr(p + 1));
  return true;
}

// The log records of type_util.cc, with nothing written to standard error.
testing::LogRecords& TypeUtilLog() {
  static testing::LogRecords* const log = [] {
    if (!core::log_internal::IsInitialized()) core::InitializeLog();
    core::SetStderrThreshold(core::LogSeverity::kFatal);
    return new testing::LogRecords({"type_util.cc"});
  }();
  return *log;
}

// Checks that exactly `expected` records were logged since the last call, each the header's
// line for an invalid character.
void ExpectLogged(size_t expected, std::string_view what, std::string_view input) {
  const std::vector<std::string> lines = TypeUtilLog().Take();
  CHECK_EQ(lines.size(), expected) << what << " of " << Shown(input);
  for (const std::string& line : lines) {
    CHECK(line.rfind("E Invalid Java object signature ", 0) == 0) << line;
  }
}

void CheckAnyText(std::string_view text) {
  const std::string s(text);

  for (const char c : text.substr(0, kTypeUtilFuzzMaxCheckedCharacters)) {
    bool valid = false;
    const JType expected = ReferenceKind(c, &valid);
    CHECK(zuraradi::zuvo::JTypeFromSignature(c) == expected) << "character " << Shown({&c, 1});
    ExpectLogged(valid ? 0 : 1, "JTypeFromSignature", {&c, 1});
  }

  // The kind of the whole text, and of the C string up to its first NUL.
  bool first_valid = false;
  ReferenceKind(text.empty() ? '\0' : text[0], &first_valid);
  const JSignature from_text = zuraradi::zuvo::JSignatureFromSignature(s);
  CHECK(SameSignature(from_text, ReferenceSignature(text)))
      << Shown(text) << " gives " << Shown(from_text);
  ExpectLogged(first_valid ? 0 : 1, "JSignatureFromSignature", text);
  const std::string_view c_text(s.c_str());
  const JSignature from_c = zuraradi::zuvo::JSignatureFromSignature(s.c_str());
  CHECK(SameSignature(from_c, ReferenceSignature(c_text)))
      << Shown(c_text) << " gives " << Shown(from_c);
  ExpectLogged(c_text.empty() || !first_valid ? 1 : 0, "JSignatureFromSignature(const char*)",
               c_text);

  // Back to text: the object's signature, or the kind's letter.
  const std::string back = zuraradi::zuvo::SignatureFromJSignature(from_text);
  const std::string expected_back =
      from_text.type == JType::Object
          ? s
          : std::string(1, kFuzzPrimitiveLetters[static_cast<size_t>(from_text.type)]);
  CHECK_EQ(back, expected_back) << Shown(text);

  JMethodSignature parsed;
  JMethodSignature expected;
  const bool accepted = zuraradi::zuvo::ParseJMethodSignature(s, &parsed);
  TypeUtilLog().Take();
  const bool expected_accepted = ReferenceParseMethod(text, &expected);
  CHECK_EQ(accepted, expected_accepted) << Shown(text);
  CHECK_EQ(parsed.arguments.size(), expected.arguments.size()) << Shown(text);
  for (size_t i = 0; i < parsed.arguments.size(); ++i) {
    CHECK(SameSignature(parsed.arguments[i], expected.arguments[i]))
        << Shown(text) << " argument " << i << ": " << Shown(parsed.arguments[i]) << ", expected "
        << Shown(expected.arguments[i]);
  }
  CHECK(SameSignature(parsed.return_type, expected.return_type))
      << Shown(text) << " returns " << Shown(parsed.return_type) << ", expected "
      << Shown(expected.return_type);

  const size_t close = text.rfind(')');
  const std::string trimmed = zuraradi::zuvo::TrimReturnType(s);
  const bool trims = !text.empty() && text[0] == '(' && close != std::string_view::npos;
  CHECK_EQ(trimmed, trims ? s.substr(0, close + 1) : s) << Shown(text);

  // The well-known classes and the array tests, as an object and under a primitive kind.
  const JSignature object{JType::Object, s};
  const bool array = !text.empty() && text[0] == '[';
  const WellKnownJClass well_known = zuraradi::zuvo::WellKnownJClassFromSignature(object);
  CHECK(well_known == (array                               ? WellKnownJClass::Array
                       : text == "Ljava/lang/String;" ? WellKnownJClass::String
                                                           : WellKnownJClass::Unknown))
      << Shown(text);
  CHECK(zuraradi::zuvo::WellKnownJClassFromSignature(JSignature{JType::Int, s}) ==
        WellKnownJClass::Unknown);
  CHECK_EQ(zuraradi::zuvo::IsArrayObjectSignature(s), array) << Shown(text);
  CHECK_EQ(zuraradi::zuvo::IsArrayObjectType(object), array) << Shown(text);
  CHECK(!zuraradi::zuvo::IsArrayObjectType(JSignature{JType::Long, s})) << Shown(text);

  const JSignature element = zuraradi::zuvo::GetArrayElementJSignature(object);
  bool element_valid = true;
  if (text.size() >= 2) ReferenceKind(text[1], &element_valid);
  const JSignature expected_element =
      text.size() < 2 ? JSignature{} : ReferenceSignature(text.substr(1));
  CHECK(SameSignature(element, expected_element))
      << Shown(text) << " has element " << Shown(element);
  ExpectLogged(element_valid ? 0 : 1, "GetArrayElementJSignature", text);

  const std::string java_name = zuraradi::zuvo::TypeNameFromSignature(object);
  TypeUtilLog().Take();
  CHECK_EQ(java_name, ReferenceJavaName(text)) << Shown(text);
  const std::string dotted = zuraradi::zuvo::TypeNameFromJObjectSignature(s);
  CHECK_EQ(dotted, ReferenceDottedName(text)) << Shown(text);

  // A class loader's name keeps the length of an array signature and drops the two ends of a
  // class signature, and has no "/" left.
  const std::string binary = zuraradi::zuvo::BinaryNameFromJObjectSignature(s);
  const size_t binary_size = text.size() <= 1 || array ? text.size() : text.size() - 2;
  CHECK_EQ(binary.size(), binary_size) << Shown(text);
  if (text.size() > 1) CHECK_EQ(binary.find('/'), std::string::npos) << Shown(text);

  // A source path is the file alone or a directory ending in "/" before it.
  const std::string path = zuraradi::zuvo::ConstructFilePath(s.c_str(), "F.java");
  CHECK(path == "F.java" ||
        (path.size() > 7 && path.compare(path.size() - 7, 7, "/F.java") == 0))
      << Shown(text) << " gives " << Shown(path);
  CHECK_EQ(zuraradi::zuvo::ConstructFilePath(s.c_str(), nullptr).size() + 6, path.size());
  CHECK_EQ(zuraradi::zuvo::ConstructFilePath(nullptr, s.c_str()), c_text);
}

// Reads choices from the input bytes; zeros once they are used up.
class ChoiceReader {
 public:
  explicit ChoiceReader(std::string_view bytes) : bytes_(bytes) {}
  uint8_t Next() { return at_ < bytes_.size() ? static_cast<uint8_t>(bytes_[at_++]) : 0; }
  bool done() const { return at_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// One built type: its signature and what the header says of it.
struct BuiltType {
  std::string signature;
  JType kind = JType::Void;
  size_t dimensions = 0;
  std::string java_name;   // as Java source writes it
  std::string class_path;  // a class's internal name, "com/x/Y$Z"; "" for the others
};

// A class's internal name: package components and class components from a small alphabet,
// with an occasional stray byte (never ";": a class name runs to it).
std::string BuildClassName(ChoiceReader* in) {
  static constexpr std::string_view kNameBytes = "abcXYZ019_/$$()<>.[";
  const size_t length = 1 + in->Next() % kTypeUtilFuzzMaxNameBytes;
  std::string name;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t choice = in->Next();
    char c = kNameBytes[choice % kNameBytes.size()];
    if (choice >= 0xF0) c = static_cast<char>(choice & 0x0F ? choice : 0x80);
    // A "[" first would make it an array's signature.
    if (c == ';' || (c == '[' && i == 0)) c = 'q';
    name += c;
  }
  return name;
}

BuiltType BuildType(ChoiceReader* in, bool allow_void) {
  BuiltType type;
  const uint8_t shape = in->Next();
  type.dimensions = (shape >> 4) % (kTypeUtilFuzzMaxDimensions + 1);
  if ((shape & 0x0F) < 9) {
    type.kind = static_cast<JType>(shape & 0x0F);
    if (type.kind == JType::Void && (!allow_void || type.dimensions > 0)) type.kind = JType::Int;
    type.signature = std::string(1, kFuzzPrimitiveLetters[static_cast<size_t>(type.kind)]);
    type.java_name = kFuzzPrimitiveNames[static_cast<size_t>(type.kind)];
  } else {
    type.kind = JType::Object;
    type.class_path = BuildClassName(in);
    type.signature = "L" + type.class_path + ";";
    type.java_name = ReferenceDottedName(type.signature);
  }
  if (type.dimensions > 0) {
    type.signature = std::string(type.dimensions, '[') + type.signature;
    type.kind = JType::Object;
    for (size_t d = 0; d < type.dimensions; ++d) type.java_name += "[]";
  }
  return type;
}

void CheckBuiltType(const BuiltType& type) {
  const JSignature signature = zuraradi::zuvo::JSignatureFromSignature(type.signature);
  CHECK(signature.type == type.kind) << Shown(type.signature);
  CHECK_EQ(zuraradi::zuvo::SignatureFromJSignature(signature), type.signature);
  CHECK_EQ(zuraradi::zuvo::TypeNameFromSignature(signature), type.java_name)
      << Shown(type.signature);
  CHECK_EQ(zuraradi::zuvo::IsArrayObjectType(signature), type.dimensions > 0);
  if (type.dimensions > 0) {
    // One dimension less: the rest of the signature, a primitive for a one-dimensional array of
    // one.
    const JSignature element = zuraradi::zuvo::GetArrayElementJSignature(signature);
    const std::string rest = type.signature.substr(1);
    CHECK_EQ(zuraradi::zuvo::SignatureFromJSignature(element), rest) << Shown(type.signature);
    CHECK(element.type == (rest.size() == 1 ? ReferenceKind(rest[0]) : JType::Object));
    CHECK(zuraradi::zuvo::WellKnownJClassFromSignature(signature) == WellKnownJClass::Array);
  }
  if (type.class_path.empty()) return;
  std::string dotted_path = type.class_path;
  for (char& c : dotted_path) c = c == '/' ? '.' : c;
  std::string binary = type.signature;
  for (char& c : binary) c = c == '/' ? '.' : c;
  CHECK_EQ(zuraradi::zuvo::BinaryNameFromJObjectSignature(type.signature),
           type.dimensions > 0 ? binary : dotted_path)
      << Shown(type.signature);
  if (type.dimensions > 0) return;
  // The class's package directory: its path up to the last "/", none for "/" at the start.
  const size_t slash = type.class_path.rfind('/');
  const std::string directory = slash == std::string::npos || slash == 0
                                    ? std::string()
                                    : type.class_path.substr(0, slash + 1);
  CHECK_EQ(zuraradi::zuvo::ConstructFilePath(type.signature.c_str(), "F.java"),
           directory + "F.java")
      << Shown(type.signature);
}

void CheckBuiltDescriptor(std::string_view bytes) {
  ChoiceReader in(bytes);
  const size_t count = in.Next() % (kTypeUtilFuzzMaxArguments + 1);
  std::vector<BuiltType> arguments;
  std::string descriptor = "(";
  for (size_t i = 0; i < count; ++i) {
    arguments.push_back(BuildType(&in, false));
    descriptor += arguments.back().signature;
  }
  descriptor += ")";
  const BuiltType result = BuildType(&in, true);
  descriptor += result.signature;

  JMethodSignature parsed;
  CHECK(zuraradi::zuvo::ParseJMethodSignature(descriptor, &parsed)) << Shown(descriptor);
  CHECK_EQ(parsed.arguments.size(), arguments.size()) << Shown(descriptor);
  for (size_t i = 0; i < arguments.size(); ++i) {
    CHECK(parsed.arguments[i].type == arguments[i].kind) << Shown(descriptor) << " argument " << i;
    CHECK_EQ(zuraradi::zuvo::SignatureFromJSignature(parsed.arguments[i]), arguments[i].signature)
        << Shown(descriptor) << " argument " << i;
    CheckBuiltType(arguments[i]);
  }
  CHECK(parsed.return_type.type == result.kind) << Shown(descriptor);
  CHECK_EQ(zuraradi::zuvo::SignatureFromJSignature(parsed.return_type), result.signature)
      << Shown(descriptor);
  CheckBuiltType(result);
  // The descriptor without its return type, when no ")" of a return class name is in the way
  // (the cut falls after the last one).
  if (result.signature.find(')') == std::string::npos) {
    CHECK_EQ(zuraradi::zuvo::TrimReturnType(descriptor),
             descriptor.substr(0, descriptor.size() - result.signature.size()))
        << Shown(descriptor);
  }
  ExpectLogged(0, "built descriptor", descriptor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TypeUtilLog().Take();
  CheckAnyText(input);
  CheckBuiltDescriptor(input);
  return 0;
}
