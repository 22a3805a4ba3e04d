// JvmReadersFactory: the readers factory of one evaluation point, answering through the JVM, the
// class index, the class-path lookup, the method-locals cache and the class-metadata reader of
// the debugger's evaluation services. Readers are handed out as clones of those the caches keep,
// method records as copies; every JNI reference the factory obtains for itself is deleted before
// the call returns. The factory never loads a class: a class the JVM has not prepared yet is
// reported as not loaded.
//
// Used by one thread at a time, the one compiling a breakpoint's expressions; it keeps no state
// beyond its three fields.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_READERS_FACTORY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_READERS_FACTORY_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

class JvmReadersFactory : public ReadersFactory {
 public:
  // `evaluators` is not owned and outlives the factory.
  JvmReadersFactory(JvmEvaluators* evaluators, jmethodID method, jlocation location)
      : evaluators_(evaluators), method_(method), location_(location) {}

  std::string GetEvaluationPointClassName() override;
  jclass FindClassByName(const std::string& class_name, FormatMessageModel* error) override;
  bool IsAssignable(const std::string& from_signature, const std::string& to_signature) override;
  std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(
      const std::string& name, FormatMessageModel* error) override;
  std::unique_ptr<LocalVariableReader> CreateLocalInstanceReader() override;
  std::unique_ptr<InstanceFieldReader> CreateInstanceFieldReader(
      const std::string& class_signature, const std::string& field_name,
      FormatMessageModel* error) override;
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& field_name,
                                                             FormatMessageModel* error) override;
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                             const std::string& field_name,
                                                             FormatMessageModel* error) override;
  std::vector<ClassMetadataReader::Method> FindLocalInstanceMethods(
      const std::string& method_name) override;
  bool FindInstanceMethods(const std::string& class_signature, const std::string& method_name,
                           std::vector<ClassMetadataReader::Method>* methods,
                           FormatMessageModel* error) override;
  std::vector<ClassMetadataReader::Method> FindStaticMethods(
      const std::string& method_name) override;
  bool FindStaticMethods(const std::string& class_name, const std::string& method_name,
                         std::vector<ClassMetadataReader::Method>* methods,
                         FormatMessageModel* error) override;
  std::unique_ptr<ArrayReader> CreateArrayReader(const JSignature& array_signature) override;

 private:
  // A class of the class index by signature (a local reference), or null.
  jclass FindIndexedClassBySignature(const std::string& signature);
  // A class of the class index by dotted name (a local reference), or null.
  jclass FindIndexedClassByName(const std::string& name);
  // The first static-field reader named `field_name` of the class's metadata, cloned, or null.
  std::unique_ptr<StaticFieldReader> FindStaticField(jclass cls, const std::string& field_name);
  // The methods named `method_name` of the class's metadata whose static flag is `is_static`.
  std::vector<ClassMetadataReader::Method> FilterMethods(jclass cls, const std::string& method_name,
                                                         bool is_static);

  JvmEvaluators* const evaluators_;
  const jmethodID method_;
  const jlocation location_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_READERS_FACTORY_H_
