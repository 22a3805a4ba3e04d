// UserIdProvider: the identity (kind and id) of the end user on whose behalf a snapshot hit ran.
// One provider serves one snapshot: Collect runs on the thread that hit the breakpoint, Format
// later on the thread that formats the snapshot; the two never overlap.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_USER_ID_PROVIDER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_USER_ID_PROVIDER_H_

#include <string>

namespace zuraradi::zuvo {

class UserIdProvider {
 public:
  virtual ~UserIdProvider() = default;

  // Gathers what the identity is made of, at the hit.
  virtual void Collect() = 0;
  // True with `kind` and `id` written when there is an identity; false leaves both untouched.
  virtual bool Format(std::string* kind, std::string* id) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_USER_ID_PROVIDER_H_
