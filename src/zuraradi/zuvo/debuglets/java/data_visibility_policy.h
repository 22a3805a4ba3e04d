// DataVisibilityPolicy: which classes, fields, methods and local variables of the application a
// breakpoint capture may show. Captures ask the policy once per class and then ask the returned
// per-class answer about each member; a null answer puts no restriction on the class.
//
// Implementations are read-only once set up: any thread may ask at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_POLICY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_POLICY_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zuraradi::zuvo {

class DataVisibilityPolicy {
 public:
  // The answers of a policy about the members of one class. The modifiers are the JVM's access
  // flags of the member. A reason, when written, says why the data is hidden.
  class Class {
   public:
    virtual ~Class() = default;

    virtual bool IsFieldVisible(const std::string& name, int32_t field_modifiers) const = 0;
    virtual bool IsFieldDataVisible(const std::string& name, int32_t field_modifiers,
                                    std::string* reason) const = 0;
    virtual bool IsMethodVisible(const std::string& method_name,
                                 const std::string& method_signature,
                                 int32_t method_modifiers) const = 0;
    virtual bool IsVariableVisible(const std::string& method_name,
                                   const std::string& method_signature,
                                   const std::string& variable_name) const = 0;
    virtual bool IsVariableDataVisible(const std::string& method_name,
                                       const std::string& method_signature,
                                       const std::string& variable_name,
                                       std::string* reason) const = 0;
  };

  virtual ~DataVisibilityPolicy() = default;

  // The answers for `cls`, or null when the policy does not restrict it.
  virtual std::unique_ptr<Class> GetClassVisibility(jclass cls) = 0;

  // Whether setting the policy up failed; the reason is then written to `error`.
  virtual bool HasSetupError(std::string* error) const = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_POLICY_H_
