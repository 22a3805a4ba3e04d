// DebuggeeLabels: the labels that describe the debugged program to the backend, ordered by name,
// sent when the debuggee registers.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGEE_LABELS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGEE_LABELS_H_

#include <map>
#include <string>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

class DebuggeeLabels {
 public:
  DebuggeeLabels() = default;

  void Set(const std::string& name, const std::string& value) { labels_[name] = value; }
  const std::map<std::string, std::string>& labels() const { return labels_; }

  // A new java.util.HashMap holding every label (through the bound HashMap proxy); null when the
  // map or a put raised a Java exception (none is left pending).
  JniLocalRef Get() const;

 private:
  std::map<std::string, std::string> labels_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGEE_LABELS_H_
