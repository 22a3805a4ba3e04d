// ClassMetadataReader: what the debugger knows about the methods of a Java class. Method is the
// record that names one method everywhere a method is looked up, compared or called (expression
// method calls, the safe method caller, hand-built records of well-known JDK methods).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_

#include <cstdint>
#include <string>

#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class ClassMetadataReader {
 public:
  // One method. A record with an empty `name` stands for no method.
  struct Method {
    // The declaring class (JType::Object, "Ljava/util/Map;").
    JSignature class_signature;
    // The method name as the JVM reports it.
    std::string name;
    // The JNI method signature with its return type ("()Ljava/util/Set;").
    std::string signature;
    // JVM access flags; kStaticModifier marks a static method.
    int32_t modifiers = 0;

    bool is_static() const { return (modifiers & kStaticModifier) != 0; }
  };

  static constexpr int32_t kStaticModifier = 0x0008;

  virtual ~ClassMetadataReader() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_
