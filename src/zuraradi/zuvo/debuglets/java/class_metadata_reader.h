// ClassMetadataReader: what the debugger knows about a Java class: its fields, as readers, and its
// methods. Method is the record that names one method everywhere a method is looked up, compared
// or called (expression method calls, the safe method caller, hand-built records of well-known
// JDK methods).
//
// An entry is built once per class and kept while the class stays loaded; the reference that
// GetClassMetadata returns stays valid as long. Implementations may be called from any thread.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"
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

  // The metadata of one class. Fields list the class's own first, then those of each superclass
  // up to java.lang.Object. Methods list the class's own, then those its superclasses and then
  // its interfaces add: a method is left out when one of the same name and signature is listed
  // already, so a subclass method hides the one it overrides.
  struct Entry {
    JSignature signature;
    std::vector<std::unique_ptr<InstanceFieldReader>> instance_fields;
    std::vector<std::unique_ptr<StaticFieldReader>> static_fields;
    std::vector<Method> methods;
  };

  static constexpr int32_t kStaticModifier = 0x0008;

  virtual ~ClassMetadataReader() = default;

  // The cached entry of `cls` (a loaded, prepared class), built on first use.
  virtual const Entry& GetClassMetadata(jclass cls) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_
