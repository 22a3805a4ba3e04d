// NamedJVariant: one named Java value of a capture: a variable, a watched value or one member of
// an expanded object. An object value holds its reference as the variant says (captures keep
// global references, owned by the member); `status` carries an error or a note about the value.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_NAMED_JVARIANT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_NAMED_JVARIANT_H_

#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

struct NamedJVariant {
  std::string name;
  JVariant value;
  WellKnownJClass well_known_jclass = WellKnownJClass::Unknown;
  StatusMessageModel status;  // an empty description: nothing to report
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_NAMED_JVARIANT_H_
