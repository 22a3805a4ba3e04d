#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

#include <string>

#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

ErrorOr<JVariant> SafeMethodCaller::Invoke(const ClassMetadataReader::Method& metadata,
                                           const JVariant&, std::vector<JVariant>) {
  return FormatMessageModel{
      MethodNotSafe,
      {TypeNameFromJObjectSignature(metadata.class_signature.object_signature) + "." +
       metadata.name}};
}

}  // namespace zuraradi::zuvo
