// Java types as the debugger sees them: the kind of a value (JType) and, for classes and arrays,
// the JNI signature text ("Ljava/lang/String;", "[I"). The functions here parse JNI type and method
// signatures, convert between the two forms and print types as Java source and class loaders write
// them.
//
// Every function is pure: no JNI, no JVMTI, no shared state, so any thread may call any of them at
// any time. Nothing fails with an error object: a character that is no type signature is logged
// ("Invalid Java object signature <code>") and read as JType::Void, and ParseJMethodSignature
// says whether it accepted its input. The conversions are exact on purpose: type names printed
// here reach users and take part in method matching, so a looser rule changes behaviour.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_UTIL_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zuraradi::zuvo {

// The kind of a Java value. The numbers are stored and switched on elsewhere (JVariant's kinds use
// the same ones), so they never change.
enum class JType : uint8_t {
  Void = 0,
  Boolean = 1,
  Byte = 2,
  Char = 3,
  Short = 4,
  Int = 5,
  Long = 6,
  Float = 7,
  Double = 8,
  Object = 9,  // any class, interface or array
};

// A Java type: its kind and, for JType::Object, the full JNI signature of the class or array.
// `object_signature` is empty for primitives and void; an object with an empty signature is an
// object of a class not known statically (printed as java.lang.Object).
struct JSignature {
  JType type = JType::Void;
  std::string object_signature;
};

// A parsed JNI method descriptor.
struct JMethodSignature {
  JSignature return_type;
  std::vector<JSignature> arguments;  // declared parameter types, in order
};

// The classes some callers treat specially.
enum class WellKnownJClass : uint8_t {
  Unknown = 0,  // not an object, or an object of any other class
  String = 1,   // exactly java.lang.String
  Array = 2,    // any array type
};

// The kind of one signature character: "Z", "B", "C", "S", "I", "J", "F", "D", "V"; "L" and "[" give
// JType::Object. Anything else is logged and gives JType::Void.
JType JTypeFromSignature(char signature);

// The type of a JNI type signature. Only the first character decides the kind; an object signature
// is kept whole and unchecked, the rest of a primitive one is ignored. Null or empty is logged (as
// character 0) and gives void.
JSignature JSignatureFromSignature(const char* signature);
JSignature JSignatureFromSignature(const std::string& signature);

// The JNI signature of a type: one character for primitives and void, `object_signature` (moved
// out) for objects.
std::string SignatureFromJSignature(JSignature signature);

// Parses a JNI method descriptor such as "(I[JLjava/lang/String;)Z" into `out`. False when the
// argument list is malformed or there is no return type; `out` is reset first and then holds the
// arguments accepted before the failing position. After ")" only the first character is looked at
// (an object return type takes the whole remainder).
bool ParseJMethodSignature(const std::string& signature, JMethodSignature* out);

// A method descriptor without its return type ("(I)V" gives "(I)"); other text comes back as it is.
std::string TrimReturnType(const std::string& signature);

WellKnownJClass WellKnownJClassFromSignature(const JSignature& signature);

// True for an object type whose signature begins with "[".
bool IsArrayObjectType(const JSignature& signature);
// True for a non-empty text beginning with "[".
bool IsArrayObjectSignature(const std::string& signature);

// The element type of an array type ("[[I" gives "[I", "[I" gives int). Only `object_signature` is
// read; with fewer than two characters the element is void.
JSignature GetArrayElementJSignature(const JSignature& signature);

// The type as Java source writes it: "int", "java.lang.String[]", "com.x.Outer.Inner".
std::string TypeNameFromSignature(const JSignature& signature);

// The dotted class name of a class signature: "Lcom/x/Outer$Inner;" gives "com.x.Outer.Inner",
// while "$" before another "$", a digit or ";" stays (anonymous and synthetic classes). No array
// handling: "[I" stays "[I".
std::string TypeNameFromJObjectSignature(std::string signature);

// The class name as a class loader takes it: "Lcom/x/Y$Z;" gives "com.x.Y$Z", "[Ljava/lang/String;"
// gives "[Ljava.lang.String;".
std::string BinaryNameFromJObjectSignature(const std::string& signature);

// The path of a class's source file: the class's package directory followed by `file_name`
// ("Lcom/x/Y;" with "Y.java" gives "com/x/Y.java"). Arrays, classes without a package and empty
// signatures give `file_name` alone. Null arguments read as empty texts.
std::string ConstructFilePath(const char* class_signature, const char* file_name);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_TYPE_UTIL_H_
