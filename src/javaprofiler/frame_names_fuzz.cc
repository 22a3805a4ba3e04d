// Fuzz target: type descriptors and class names into the names of Java frames.
//
// Input: one byte whose value modulo 3 picks the form of the rest.
//   0: the rest is a descriptor of any bytes. ParseFieldType and ParseMethodTypeSignatureInternal
//      read it from a heap block of exactly its size (a read past its end is seen by the address
//      checker), move the position forward and never past the end, and agree with
//      PrettyPrintSignature and FixMethodParameters on the same text. SimplifyFunctionName only
//      removes characters, and leaves a name without "$$" or a reflection accessor's prefix alone.
//   1: the rest are the choices of a generator of well-formed descriptors (a field type, then
//      method descriptors) that writes each beside its Java notation as the header states it:
//      primitives by their names, a class with "." for "/", "[]" for each array dimension,
//      "RETURN (P1, P2)" for a method, "(P1, P2)" for its parameter list alone.
//   2: up to three NUL-separated fields, a class name, a method name and a method descriptor, that
//      a JVMTI stand-in answers for one method: the frame's class name is the class name dotted,
//      its method name and descriptor are the ones given, each read from JVMTI's modified UTF-8
//      as UTF-8 (ModifiedUtf8ToUtf8), and every string handed out is released.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "javaprofiler/frame_names.h"
#include "javaprofiler/testing/fake_jvmti.h"
#include "util/java/modified_utf8.h"

namespace {

using vornel::javaprofiler::FixMethodParameters;
using vornel::javaprofiler::ParseFieldType;
using vornel::javaprofiler::ParseMethodTypeSignatureInternal;
using vornel::javaprofiler::PrettyPrintSignature;
using vornel::javaprofiler::SimplifyFunctionName;

constexpr int kFrameNamesFuzzModes = 3;
constexpr size_t kFrameNamesFuzzMaxParameters = 12;
constexpr size_t kFrameNamesFuzzMaxClassNameBytes = 12;
constexpr int kFrameNamesFuzzMaxArrayDimensions = 255;  // as many as a class file allows
constexpr int kFrameNamesFuzzMaxMethods = 4;
constexpr char kMissingParenthesis[] = " <Method Signature Error: no ')'>";

std::string Dotted(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '.';
  }
  return text;
}

// The input's bytes one by one; 0 once they are used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  bool Done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A descriptor and its Java notation.
struct Typed {
  std::string descriptor;
  std::string java;
};

Typed GenerateFieldType(Choices* choices) {
  static constexpr struct {
    char code;
    const char* name;
  } kPrimitives[] = {{'B', "byte"}, {'C', "char"},  {'D', "double"}, {'F', "float"},
                     {'I', "int"},  {'J', "long"},  {'S', "short"},  {'Z', "boolean"}};
  // Class names: letters, digits, the package and nesting separators, and UTF-8 bytes.
  static constexpr std::string_view kNameBytes = "abcXYZ09_$/\xc3\xa9";
  constexpr int kPrimitiveCount = sizeof(kPrimitives) / sizeof(kPrimitives[0]);
  int dimensions = 0;
  const uint8_t first = choices->Next();
  if (first % 4 == 3) dimensions = 1 + choices->Next() % kFrameNamesFuzzMaxArrayDimensions;
  Typed element;
  const uint8_t kind = choices->Next();
  if (kind % (kPrimitiveCount + 2) < kPrimitiveCount) {
    const auto& primitive = kPrimitives[kind % (kPrimitiveCount + 2)];
    element = {std::string(1, primitive.code), primitive.name};
  } else {
    const size_t length = 1 + choices->Next() % kFrameNamesFuzzMaxClassNameBytes;
    std::string name;
    for (size_t i = 0; i < length; ++i) name += kNameBytes[choices->Next() % kNameBytes.size()];
    element = {"L" + name + ";", Dotted(name)};
  }
  for (int i = 0; i < dimensions; ++i) {
    element.descriptor.insert(0, "[");
    element.java += "[]";
  }
  return element;
}

// A method descriptor; `parameters` receives the Java notation of its parameter list.
Typed GenerateMethod(Choices* choices, std::string* parameters) {
  const size_t count = choices->Next() % (kFrameNamesFuzzMaxParameters + 1);
  std::string descriptor = "(";
  *parameters = "(";
  for (size_t i = 0; i < count; ++i) {
    const Typed parameter = GenerateFieldType(choices);
    descriptor += parameter.descriptor;
    if (i > 0) *parameters += ", ";
    *parameters += parameter.java;
  }
  descriptor += ")";
  *parameters += ")";
  Typed result = choices->Next() % 5 == 0 ? Typed{"V", "void"} : GenerateFieldType(choices);
  return {descriptor + result.descriptor, result.java + " " + *parameters};
}

// A heap block of exactly the text's bytes.
std::unique_ptr<char[]> ExactCopy(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

// Whether `part` is `whole` with some characters removed.
bool IsSubsequence(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (const char c : part) {
    while (at < whole.size() && whole[at] != c) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

void CheckAnyBytes(std::string_view text) {
  const int length = static_cast<int>(text.size());
  const std::unique_ptr<char[]> exact = ExactCopy(text);

  // Read as a run of field types, one after the other, each moving the position forward.
  int position = 0;
  std::string first;
  while (position < length) {
    const int before = position;
    std::string type = ParseFieldType(exact.get(), length, &position);
    CHECK(position > before && position <= length)
        << core::CHexEscape(text) << ": a field type at " << before << " ends at " << position;
    if (before == 0) first = std::move(type);
  }
  std::string pretty(text);
  PrettyPrintSignature(&pretty);
  if (length == 0) first = "<error: end of buffer reached>";
  CHECK(pretty == Dotted(first)) << core::CHexEscape(text) << ": " << core::CHexEscape(pretty)
                                 << " against " << core::CHexEscape(first);

  std::string parameters(text);
  FixMethodParameters(&parameters);
  if (text.empty() || text[0] != '(') {
    CHECK(parameters == text) << core::CHexEscape(text) << " became "
                              << core::CHexEscape(parameters);
  } else {
    const std::string dotted = Dotted(std::string(text));
    const std::unique_ptr<char[]> dotted_exact = ExactCopy(dotted);
    position = 0;
    const std::string list =
        ParseMethodTypeSignatureInternal(dotted_exact.get(), length, &position);
    CHECK(list == parameters) << core::CHexEscape(text) << ": " << core::CHexEscape(parameters)
                              << " against " << core::CHexEscape(list);
    const std::string_view view = list;
    const bool closed = view.size() >= 2 && view.back() == ')' && position <= length &&
                        dotted[position - 1] == ')';
    const bool open = view.size() > sizeof(kMissingParenthesis) - 1 &&
                      view.substr(view.size() - (sizeof(kMissingParenthesis) - 1)) ==
                          kMissingParenthesis &&
                      position == length;
    CHECK(view[0] == '(' && (closed || open))
        << core::CHexEscape(text) << " gives the list " << core::CHexEscape(list)
        << ", ending at " << position;
  }

  std::string simplified(text);
  SimplifyFunctionName(&simplified);
  CHECK(IsSubsequence(simplified, text))
      << core::CHexEscape(text) << " simplified to " << core::CHexEscape(simplified);
  bool generated = false;
  for (std::string_view mark : {"$$", "GeneratedConstructorAccessor", "GeneratedMethodAccessor",
                                "GeneratedSerializationConstructorAccessor"}) {
    generated |= text.find(mark) != std::string_view::npos;
  }
  CHECK(generated || simplified == text)
      << core::CHexEscape(text) << " simplified to " << core::CHexEscape(simplified);
}

void CheckGenerated(Choices* choices) {
  // A field type alone, then methods.
  const Typed field = GenerateFieldType(choices);
  std::string pretty = field.descriptor;
  PrettyPrintSignature(&pretty);
  CHECK(pretty == field.java) << core::CHexEscape(field.descriptor) << " gives "
                              << core::CHexEscape(pretty) << ", not "
                              << core::CHexEscape(field.java);
  std::string all = field.descriptor;
  std::vector<std::string> expected = {field.java};
  for (int i = 0; i < kFrameNamesFuzzMaxMethods && !choices->Done(); ++i) {
    std::string parameters;
    const Typed method = GenerateMethod(choices, &parameters);
    pretty = method.descriptor;
    PrettyPrintSignature(&pretty);
    CHECK(pretty == method.java) << core::CHexEscape(method.descriptor) << " gives "
                                 << core::CHexEscape(pretty) << ", not "
                                 << core::CHexEscape(method.java);
    std::string fixed = method.descriptor;
    FixMethodParameters(&fixed);
    CHECK(fixed == parameters) << core::CHexEscape(method.descriptor) << " has the parameters "
                               << core::CHexEscape(fixed) << ", not "
                               << core::CHexEscape(parameters);
    all += method.descriptor;
    expected.push_back(method.java);
  }
  // The descriptors back to back read one by one, from a block of exactly their bytes.
  const std::unique_ptr<char[]> exact = ExactCopy(all);
  const int length = static_cast<int>(all.size());
  int position = 0;
  for (const std::string& java : expected) {
    const std::string type = Dotted(ParseFieldType(exact.get(), length, &position));
    CHECK(type == java) << core::CHexEscape(all) << ": " << core::CHexEscape(type) << ", not "
                        << core::CHexEscape(java);
  }
  CHECK(position == length) << core::CHexEscape(all) << " read up to " << position;
}

void CheckThroughJvmti(std::string_view input) {
  std::string fields[3] = {"Lcom/example/Foo;", "bar", "()V"};
  size_t start = 0;
  for (std::string& field : fields) {
    if (start > input.size()) break;
    const size_t nul = input.find('\0', start);
    field = std::string(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    start = nul == std::string_view::npos ? input.size() + 1 : nul + 1;
  }
  vornel::javaprofiler::fakes::FakeJvmti fake;
  vornel::javaprofiler::fakes::FakeMethod method;
  method.class_signature = fields[0];
  method.name = fields[1];
  method.signature = fields[2];
  std::string file_name, class_name, method_name, signature;
  int line = 0;
  const vornel::javaprofiler::JVMPI_CallFrame frame{0, method.id()};
  vornel::javaprofiler::GetStackFrameElements(fake.jni(), fake.jvmti(), frame, &file_name,
                                              &class_name, &method_name, &signature, &line);
  CHECK(fake.allocated == fake.deallocated)
      << core::CHexEscape(input) << ": " << fake.allocated << " handed out, "
      << fake.deallocated << " released";
  CHECK(method_name == util::java::ModifiedUtf8ToUtf8(fields[1]) &&
        signature == util::java::ModifiedUtf8ToUtf8(fields[2]) &&
        file_name == util::java::ModifiedUtf8ToUtf8(method.source_file))
      << core::CHexEscape(input);
  // A class signature "L<name>;" names the class <name>, dotted.
  const std::string klass = util::java::ModifiedUtf8ToUtf8(fields[0]);
  if (klass.size() >= 3 && klass.front() == 'L' && klass.back() == ';' &&
      klass.find(';') == klass.size() - 1) {
    const std::string expected = Dotted(klass.substr(1, klass.size() - 2));
    CHECK(class_name == expected) << core::CHexEscape(klass) << " names the class "
                                  << core::CHexEscape(class_name) << ", not "
                                  << core::CHexEscape(expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % kFrameNamesFuzzModes) {
    case 0:
      CheckAnyBytes(rest);
      break;
    case 1: {
      Choices choices(data + 1, size - 1);
      CheckGenerated(&choices);
      break;
    }
    default:
      CheckThroughJvmti(rest);
      break;
  }
  return 0;
}
