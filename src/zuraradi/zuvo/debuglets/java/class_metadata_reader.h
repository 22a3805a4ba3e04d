// ClassMetadataReader: what the debugger knows about a Java class: its fields, as readers, and its
// methods. Method is the record that names one method everywhere a method is looked up, compared
// or called (expression method calls, the safe method caller, hand-built records of well-known
// JDK methods).
//
// An entry is built once per class and kept for the life of the reader, so the reference that
// GetClassMetadata returns stays valid as long. Implementations may be called from any thread
// that has a JNI environment.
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

  // The metadata of one class, never changed once built. Field lists run from the topmost
  // superclass down to the class itself, each class's fields in declaration order; the static
  // fields of an interface stand just before those of the class that implements it. Methods list
  // the class's own, then those of its interfaces (each followed depth first by its own
  // super-interfaces), then the superclass with its interfaces and so on up to java.lang.Object,
  // which an interface lists last too. A method is left out when one with the same key is listed
  // already: name and signature for a static method, name and parameters for any other, so an
  // override is listed once, as the most derived declaration, whatever its return type.
  struct Entry {
    JSignature signature;  // empty when the class's signature cannot be read
    std::vector<std::unique_ptr<InstanceFieldReader>> instance_fields;
    std::vector<std::unique_ptr<StaticFieldReader>> static_fields;
    std::vector<Method> methods;
    // The data-visibility policy hid at least one instance field of the class or a superclass.
    bool instance_fields_omitted = false;
  };

  static constexpr int32_t kStaticModifier = 0x0008;

  virtual ~ClassMetadataReader() = default;

  // The entry of `cls` (a loaded, prepared class), built on first use; a null class gives one
  // shared empty entry. The reference stays valid for the life of the reader.
  virtual const Entry& GetClassMetadata(jclass cls) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_METADATA_READER_H_
