// ReadersFactory: how the evaluators of an expression resolve names while they compile for one
// evaluation point (a method and a bytecode location where a breakpoint sits). The factory lives
// only during the compilation; evaluators keep owned readers, never the factory.
//
// Every error parameter receives a user message when the operation fails and is left untouched
// when it succeeds.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_READERS_FACTORY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_READERS_FACTORY_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/local_variable_reader.h"
#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"

namespace zuraradi::zuvo {

// "Identifier $0 not found" with the name.
inline constexpr char InvalidIdentifier[] = "Identifier $0 not found";
// "Java class $0 has not been loaded yet (Class signature is $1)" with the dotted type name and
// the JNI signature.
inline constexpr char ClassNotLoaded[] =
    "Java class $0 has not been loaded yet (Class signature is $1)";

class ReadersFactory {
 public:
  virtual ~ReadersFactory() = default;

  // The reader of the argument or local `name` defined at the evaluation point, or null.
  virtual std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(
      const std::string& name, FormatMessageModel* error) = 0;
  // The reader of the static field `field_name` of the class of dotted name `class_name`, or
  // null.
  virtual std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                                     const std::string& field_name,
                                                                     FormatMessageModel* error) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_READERS_FACTORY_H_
