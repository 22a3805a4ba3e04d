// JvmReadersFactory: the readers factory of a breakpoint, resolving names at its method and
// location through the debugger's method-locals cache and class indexer. A class named in an
// expression is looked up by the signature its dotted name stands for; the factory never loads a
// class, so a class the JVM has not prepared yet is reported as not loaded.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_READERS_FACTORY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_READERS_FACTORY_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

class JvmReadersFactory : public ReadersFactory {
 public:
  // `evaluators` is not owned and outlives the factory.
  JvmReadersFactory(JvmEvaluators* evaluators, jmethodID method, jlocation location)
      : evaluators_(evaluators), method_(method), location_(location) {}

  std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(
      const std::string& name, FormatMessageModel* error) override;
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                             const std::string& field_name,
                                                             FormatMessageModel* error) override;

 private:
  JvmEvaluators* const evaluators_;
  const jmethodID method_;
  const jlocation location_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_READERS_FACTORY_H_
