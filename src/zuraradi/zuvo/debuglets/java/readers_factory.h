// ReadersFactory: how the evaluators of an expression resolve names while they compile for one
// evaluation point (a method and a bytecode location where a breakpoint sits): locals, "this",
// fields, static fields, classes, methods and array readers. The factory lives only during the
// compilation; evaluators keep owned readers and copied records, never the factory.
//
// Every error parameter receives a whole user message (format and parameters) when the operation
// fails and is left untouched when it succeeds. Class names are dotted Java type names
// ("java.util.Map", "Outer.Inner"); class signatures are JNI signatures ("Ljava/util/Map;").
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_READERS_FACTORY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_READERS_FACTORY_H_

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/array_reader.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"
#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// "Identifier $0 not found" with the name. A message of exactly this format is a not-found
// message, whatever its parameter.
inline constexpr char InvalidIdentifier[] = "Identifier $0 not found";
// With the dotted type name and the JNI signature.
inline constexpr char ClassNotLoaded[] =
    "Java class $0 has not been loaded yet (Class signature is $1)";
// With the field name and the class's dotted type name.
inline constexpr char InstanceFieldNotFound[] = "Instance field $0 not found in class $1";
// With the field name and the class name as written.
inline constexpr char StaticFieldNotFound[] = "Static field $0 not found in class $1";
// With the name as written and the candidates' dotted type names in sorted order.
inline constexpr char AmbiguousClassName2[] =
    "The identifier $0 is ambiguous (possible matches: $1, $2)";
inline constexpr char AmbiguousClassName3[] =
    "The identifier $0 is ambiguous (possible matches: $1, $2, $3)";
// $4 is the number of candidates left out.
inline constexpr char AmbiguousClassName4OrMore[] =
    "The identifier $0 is ambiguous (possible matches: $1, $2, $3 and $4 more)";

class ReadersFactory {
 public:
  virtual ~ReadersFactory() = default;

  // The dotted type name of the class that declares the evaluation point's method; "" when it
  // cannot be had.
  virtual std::string GetEvaluationPointClassName() = 0;
  // A loaded class of that name, as a local reference the caller deletes, or null. Tried in
  // order: the name itself, "java.lang." and the name, the evaluation point's package and the
  // name, then the application's class path, where the name must be unique and loaded.
  virtual jclass FindClassByName(const std::string& class_name, FormatMessageModel* error) = 0;
  // Whether an object of the first class can be assigned to the second; false for arrays and
  // for classes that are not loaded.
  virtual bool IsAssignable(const std::string& from_signature, const std::string& to_signature) = 0;
  // The reader of the argument or local `name` defined at the evaluation point, or null (the
  // error is never written).
  virtual std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(
      const std::string& name, FormatMessageModel* error) = 0;
  // The reader of "this", or null in a static method.
  virtual std::unique_ptr<LocalVariableReader> CreateLocalInstanceReader() = 0;
  // The reader of the instance field `field_name` of the class of `class_signature`, or null.
  virtual std::unique_ptr<InstanceFieldReader> CreateInstanceFieldReader(
      const std::string& class_signature, const std::string& field_name,
      FormatMessageModel* error) = 0;
  // The reader of the static field `field_name` of the evaluation point's class, or null.
  virtual std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& field_name,
                                                                     FormatMessageModel* error) = 0;
  // The reader of the static field `field_name` of the class named `class_name`, or null.
  virtual std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                                     const std::string& field_name,
                                                                     FormatMessageModel* error) = 0;
  // The instance methods named `method_name` of the class of "this"; none in a static method.
  virtual std::vector<ClassMetadataReader::Method> FindLocalInstanceMethods(
      const std::string& method_name) = 0;
  // Replaces `methods` by the instance methods named `method_name` of the class of
  // `class_signature`; false when the class is not loaded.
  virtual bool FindInstanceMethods(const std::string& class_signature,
                                   const std::string& method_name,
                                   std::vector<ClassMetadataReader::Method>* methods,
                                   FormatMessageModel* error) = 0;
  // The static methods named `method_name` of the evaluation point's class.
  virtual std::vector<ClassMetadataReader::Method> FindStaticMethods(
      const std::string& method_name) = 0;
  // Replaces `methods` by the static methods named `method_name` of the class named
  // `class_name`; false when the class is not resolved.
  virtual bool FindStaticMethods(const std::string& class_name, const std::string& method_name,
                                 std::vector<ClassMetadataReader::Method>* methods,
                                 FormatMessageModel* error) = 0;
  // The reader of elements of arrays of type `array_signature`; null when it is no array type
  // or its elements are void.
  virtual std::unique_ptr<ArrayReader> CreateArrayReader(const JSignature& array_signature) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_READERS_FACTORY_H_
