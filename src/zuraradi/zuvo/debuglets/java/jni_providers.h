// The labels and user-identity providers over Java objects from the host: a factory makes the
// Java provider at Collect (on the hit thread), a global reference keeps it until Format (on the
// formatting thread) asks it for its strings through the proxies of BreakpointLabelsProvider and
// UserIdProvider. A provider must be destroyed while the JVM takes JNI calls.
//
// Shapes of the Java answers: labels are keys and values alternately (a last key without a value
// is dropped, a later pair replaces an earlier one of the same key); an identity is exactly two
// strings, kind and id (any other length is no identity). A null array, or a null element read as
// "", is taken as it comes.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROVIDERS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROVIDERS_H_

#include <jni.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/breakpoint_labels_provider.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/user_id_provider.h"

namespace zuraradi::zuvo {

// Makes a new Java provider (an owned local reference), or null when there is none.
using JavaProviderFactory = std::function<JniLocalRef()>;

// A factory that makes its Java provider once, with `make`, and then hands out new local references
// to that one object: for providers whose answer cannot change in the process (an immutable
// object over data fixed at JVM start), so a hit pays no construction. A null from `make` is not
// kept: the next call tries again. Safe on any attached thread; the object's global reference is
// dropped with the last copy of the factory while the JVM takes JNI calls.
JavaProviderFactory SharedJavaProviderFactory(JavaProviderFactory make);

namespace jni_providers_internal {

// The global reference to the Java provider that one Collect obtained.
class HeldProvider {
 public:
  HeldProvider(JavaProviderFactory factory, const char* missing_warning)
      : factory_(std::move(factory)), missing_warning_(missing_warning) {}
  ~HeldProvider();
  HeldProvider(const HeldProvider&) = delete;
  HeldProvider& operator=(const HeldProvider&) = delete;

  // Replaces the held object by a new one from the factory; a null one keeps the old (warned).
  void Collect();
  jobject get() const { return provider_; }

 private:
  JavaProviderFactory factory_;
  const char* const missing_warning_;
  jobject provider_ = nullptr;  // global reference
};

}  // namespace jni_providers_internal

class JniBreakpointLabelsProvider : public BreakpointLabelsProvider {
 public:
  explicit JniBreakpointLabelsProvider(JavaProviderFactory factory);

  void Collect() override;
  std::map<std::string, std::string> Format() override;

 private:
  jni_providers_internal::HeldProvider provider_;
};

class JniUserIdProvider : public UserIdProvider {
 public:
  explicit JniUserIdProvider(JavaProviderFactory factory);

  void Collect() override;
  bool Format(std::string* kind, std::string* id) override;

 private:
  jni_providers_internal::HeldProvider provider_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_PROVIDERS_H_
