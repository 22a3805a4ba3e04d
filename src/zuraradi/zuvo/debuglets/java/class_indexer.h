// ClassIndexer: the debugger's catalogue of the Java classes the JVM has prepared. It finds the
// class of a JNI signature ("Lcom/x/Y;") or of a Java type name ("com.x.Y"), hands out the
// primitive types and shared class references (which cache a class's jclass and field ids), and
// tells subscribers about every class prepared from then on. Type names are those that
// TypeNameFromJObjectSignature makes of signatures; array signatures are their own type names.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_INDEXER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_INDEXER_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/type_util.h"
#include "zuraradi/zuvo/debuglets/java/observable.h"

namespace zuraradi::zuvo {

class ClassIndexer {
 public:
  // A primitive type, void, or a class or array type.
  class Type {
   public:
    virtual ~Type() = default;
    virtual JType GetType() const = 0;
    // The JNI signature: "I", "V", "Lcom/x/Y;", "[I".
    virtual const std::string& GetSignature() const = 0;
    // The class, owned by this object (the caller must not delete it), or null when it is not
    // loaded (or the type is primitive).
    virtual jclass FindClass() = 0;
    // The static or instance field `name` of JNI signature `signature`, or null.
    virtual jfieldID FindField(bool is_static, const std::string& name,
                               const std::string& signature) = 0;
  };

  using OnClassPreparedEvent = Observable::Callback;
  using OnClassPreparedEventHandle = Observable::Handle;

  virtual ~ClassIndexer() = default;

  // Calls `fn` with (type name, signature) of every class prepared from now on.
  virtual OnClassPreparedEventHandle SubscribeOnClassPreparedEvents(OnClassPreparedEvent fn) = 0;
  // Ends a subscription; a null handle does nothing.
  virtual void UnsubscribeOnClassPreparedEvents(OnClassPreparedEventHandle handle) = 0;

  // A new local reference to the prepared class of JNI signature `signature`, or null. The
  // caller deletes it.
  virtual jclass FindClassBySignature(const std::string& signature) = 0;
  // A new local reference to a prepared class of Java type name `type_name`, or null. Of several
  // classes of one name (different class loaders) the one recorded first. The caller deletes it.
  virtual jclass FindClassByName(const std::string& type_name) = 0;

  // The type of a primitive kind or void; empty for JType::Object.
  virtual std::shared_ptr<Type> GetPrimitiveType(JType type) = 0;
  // The shared reference of a class or array type; the same object while anybody holds it.
  virtual std::shared_ptr<Type> GetReference(const std::string& signature) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_INDEXER_H_
