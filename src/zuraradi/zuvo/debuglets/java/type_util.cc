/*
 * Translates between JNI signatures, the JSignature pair of kind and class signature, and the type
 * names shown to users. Decoding starts at JTypeFromSignature, which looks at one character; the
 * functions for whole signatures, method signatures and array elements build on it and keep the
 * full text just for classes and arrays. Void doubles as the answer for unreadable input, so
 * callers that need a value type must treat it as a failure. The functions hold no state beyond
 * constant tables.
 */
#include "zuraradi/zuvo/debuglets/java/type_util.h"

#include <cctype>
#include <iterator>
#include <utility>

#include "core/log/log.h"

namespace zuraradi::zuvo {
namespace {

// Indexed by JType, Void to Double.
constexpr char kTypeUtilPrimitiveSignatures[] = "VZBCSIJFD";
// Must stay in the order of JType, like the signature table above, because both are indexed by the
// enum's value.
constexpr const char* kTypeUtilPrimitiveNames[] = {"void",  "boolean", "byte",  "char",  "short",
                                                   "int",   "long",    "float", "double"};

constexpr char kJavaStringSignature[] = "Ljava/lang/String;";

bool IsPrimitiveValueType(JType type) { return type != JType::Void && type != JType::Object; }

JSignature PrimitiveJSignature(JType type) { return JSignature{type, std::string()}; }

JSignature ObjectJSignature(std::string signature) {
  return JSignature{JType::Object, std::move(signature)};
}

// The dotted form of a class signature (TypeNameFromJObjectSignature's rule): one character out
// for each character in, up to the first ";".
std::string DottedClassName(const std::string& signature) {
  // Skips the leading "L" of a class signature; a name without it is taken from its first
  // character.
  size_t begin = !signature.empty() && signature[0] == 'L' ? 1 : 0;
  std::string name;
  for (size_t i = begin; i < signature.size() && signature[i] != ';'; ++i) {
    const char c = signature[i];
    if (c == '/') {
      name += '.';
    } else if (c == '$') {
      // A "$" before a digit, another "$" or the closing ";" belongs to the name and stays;
      // otherwise it separates a nested class and becomes a dot. "Lcom/A$B;" gives "com.A.B",
      // while "Lcom/A$1;" gives "com.A$1".
      const bool last = i + 1 == signature.size();
      const char next = last ? '\0' : signature[i + 1];
      const bool keep = !last && (next == '$' || next == ';' ||
                                  std::isdigit(static_cast<unsigned char>(next)));
      name += keep ? '$' : '.';
    } else {
      name += c;
    }
  }
  return name;
}

void ReplaceSlashesWithDots(std::string* text) {
  for (char& c : *text) {
    if (c == '/') c = '.';
  }
}

}  // namespace

JType JTypeFromSignature(char signature) {
  switch (signature) {
    case 'Z':
      return JType::Boolean;
    case 'B':
      return JType::Byte;
    case 'C':
      return JType::Char;
    case 'S':
      return JType::Short;
    case 'I':
      return JType::Int;
    case 'J':
      return JType::Long;
    case 'F':
      return JType::Float;
    case 'D':
      return JType::Double;
    case 'V':
      return JType::Void;
    case 'L':
    case '[':
      return JType::Object;
    default:
      LOG(ERROR) << "Invalid Java object signature "
                 << static_cast<int>(static_cast<unsigned char>(signature));
      return JType::Void;
  }
}

JSignature JSignatureFromSignature(const char* signature) {
  // Null takes the same path as an empty string: '\0' is no signature character, so an error is
  // logged and the result is Void.
  if (signature == nullptr) return PrimitiveJSignature(JTypeFromSignature('\0'));
  return JSignatureFromSignature(std::string(signature));
}

// The first character decides, and the rest is not checked: "[I" is an Object that keeps its whole
// text, while "I" becomes Int with an empty signature.
JSignature JSignatureFromSignature(const std::string& signature) {
  const JType type = JTypeFromSignature(signature.empty() ? '\0' : signature[0]);
  if (type == JType::Object) return ObjectJSignature(signature);
  return PrimitiveJSignature(type);
}

// Takes its argument by value so that a class signature can be moved out instead of copied.
std::string SignatureFromJSignature(JSignature signature) {
  if (signature.type == JType::Object) return std::move(signature.object_signature);
  const auto index = static_cast<size_t>(signature.type);
  // The "- 1" leaves out the terminating NUL of the table, which would otherwise count as a valid
  // kind.
  if (index >= sizeof(kTypeUtilPrimitiveSignatures) - 1) return std::string();
  return std::string(1, kTypeUtilPrimitiveSignatures[index]);
}

// Walks the arguments from left to right, with `p` at the start of the next one.
// "(I[JLjava/lang/String;)V" yields Int, "[J" and "Ljava/lang/String;", then return type Void.
// `out` is reset first, but a failure part way leaves the arguments read so far, so it is
// meaningful only when the result is true.
bool ParseJMethodSignature(const std::string& signature, JMethodSignature* out) {
  out->return_type = PrimitiveJSignature(JType::Void);
  out->arguments.clear();
  if (signature.size() < 2 || signature[0] != '(') return false;

  size_t p = 1;
  while (true) {
    if (p >= signature.size()) return false;  // no ")"
    const char c = signature[p];
    if (c == ')') break;
    const JType type = JTypeFromSignature(c);
    if (IsPrimitiveValueType(type)) {
      out->arguments.push_back(PrimitiveJSignature(type));
      ++p;
      continue;
    }
    // Covers "V", which cannot be an argument, and characters that JTypeFromSignature does not
    // know.
    if (type == JType::Void) return false;

    const size_t start = p;
    if (c == '[') {
      size_t element = p;
      while (element < signature.size() && signature[element] == '[') ++element;
      if (element >= signature.size()) return false;
      const JType element_type = JTypeFromSignature(signature[element]);
      if (element_type == JType::Void) return false;
      // A primitive array ends at its element letter and has no ";". For "[[I" the element is two
      // places after `start`, so three characters are taken.
      if (element_type != JType::Object) {
        out->arguments.push_back(ObjectJSignature(signature.substr(start, element - start + 1)));
        p = element + 1;
        continue;
      }
      // An array of a class type: the class scan below takes it whole.
    }
    // Takes a class, or an array of a class with its leading brackets, up to and including the
    // ";".
    const size_t end = signature.find(';', start + 1);
    if (end == std::string::npos) return false;
    out->arguments.push_back(ObjectJSignature(signature.substr(start, end - start + 1)));
    p = end + 1;
  }

  if (p + 1 >= signature.size()) return false;  // no return type
  const JType return_type = JTypeFromSignature(signature[p + 1]);
  out->return_type = return_type == JType::Object ? ObjectJSignature(signature.substr(p + 1))
                                                  : PrimitiveJSignature(return_type);
  return true;
}

// Turns "(I)V" into "(I)"; text that is not a method signature comes back unchanged.
std::string TrimReturnType(const std::string& signature) {
  if (signature.empty() || signature[0] != '(') return signature;
  const size_t close = signature.rfind(')');
  if (close == std::string::npos) return signature;
  return signature.substr(0, close + 1);
}

WellKnownJClass WellKnownJClassFromSignature(const JSignature& signature) {
  if (signature.type != JType::Object || signature.object_signature.empty()) {
    return WellKnownJClass::Unknown;
  }
  if (signature.object_signature[0] == '[') return WellKnownJClass::Array;
  if (signature.object_signature == kJavaStringSignature) return WellKnownJClass::String;
  return WellKnownJClass::Unknown;
}

bool IsArrayObjectType(const JSignature& signature) {
  return signature.type == JType::Object && IsArrayObjectSignature(signature.object_signature);
}

bool IsArrayObjectSignature(const std::string& signature) {
  return !signature.empty() && signature[0] == '[';
}

// Removes one dimension: "[[I" gives the Object "[I", and "[I" gives Int. Text too short to name
// an element gives Void.
JSignature GetArrayElementJSignature(const JSignature& signature) {
  const std::string& array = signature.object_signature;
  if (array.size() < 2) return PrimitiveJSignature(JType::Void);
  const JType type = JTypeFromSignature(array[1]);
  if (type == JType::Object) return ObjectJSignature(array.substr(1));
  return PrimitiveJSignature(type);
}

std::string TypeNameFromSignature(const JSignature& signature) {
  if (signature.type != JType::Object) {
    const auto index = static_cast<size_t>(signature.type);
    if (index >= std::size(kTypeUtilPrimitiveNames)) return std::string();
    return kTypeUtilPrimitiveNames[index];
  }
  if (signature.object_signature.empty()) return "java.lang.Object";
  if (IsArrayObjectSignature(signature.object_signature)) {
    // Each level of recursion strips one "[" and appends one "[]", so "[[I" becomes "int[][]".
    return TypeNameFromSignature(GetArrayElementJSignature(signature)) + "[]";
  }
  return DottedClassName(signature.object_signature);
}

std::string TypeNameFromJObjectSignature(std::string signature) {
  return DottedClassName(signature);
}

// Unlike DottedClassName this keeps each "$" and the array notation, as Class.getName does:
// "Lcom/A$B;" gives "com.A$B" and "[Ljava/lang/String;" gives "[Ljava.lang.String;". The early
// return also protects the substr below, which would throw on an empty string.
std::string BinaryNameFromJObjectSignature(const std::string& signature) {
  if (signature.size() <= 1) return signature;
  std::string name =
      signature[0] == '[' ? signature : signature.substr(1, signature.size() - 2);
  ReplaceSlashesWithDots(&name);
  return name;
}

// Joins the package directory of a class with its source file name: "Lcom/prod/MyClass;" and
// "Main.java" give "com/prod/Main.java". Without a package, or for an array, the file name comes
// back alone. Null arguments count as empty.
std::string ConstructFilePath(const char* class_signature, const char* file_name) {
  const std::string file(file_name == nullptr ? "" : file_name);
  const std::string signature(class_signature == nullptr ? "" : class_signature);
  if (signature.empty()) return file;
  const size_t begin = signature[0] == 'L' ? 1 : 0;
  if (begin < signature.size() && signature[begin] == '[') return file;
  size_t end = signature.size();
  if (signature.back() == ';') --end;
  // Guards the subtraction below: for "L;" both bounds are 1 and no class name remains.
  if (end <= begin) return file;
  const std::string span = signature.substr(begin, end - begin);
  const size_t slash = span.rfind('/');
  if (slash == std::string::npos || slash == 0) return file;
  return span.substr(0, slash + 1) + file;
}

}  // namespace zuraradi::zuvo
