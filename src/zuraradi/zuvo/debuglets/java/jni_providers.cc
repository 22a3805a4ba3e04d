/*
 * Keeps Java provider objects reachable between collecting them and reading their strings. Global
 * references are used because a JNI local reference is valid only on its own thread and until its
 * native frame ends. Format in both providers goes through one helper that turns an unbound proxy
 * or a Java exception into an empty list, which then reads as no labels or no identity. A shared
 * factory adds a lock-free slot, so that its copies hand out the same object.
 */
#include "zuraradi/zuvo/debuglets/java/jni_providers.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

namespace zuraradi::zuvo {

namespace jni_providers_internal {

HeldProvider::~HeldProvider() {
  if (provider_ != nullptr && jni() != nullptr) jni()->DeleteGlobalRef(provider_);
}

void HeldProvider::Collect() {
  // The old reference is dropped only after the factory has delivered, so a failed Collect leaves
  // the earlier object usable.
  JniLocalRef provider = factory_();
  if (provider == nullptr) {
    LOG(WARNING) << missing_warning_;
    return;
  }
  if (provider_ != nullptr) jni()->DeleteGlobalRef(provider_);
  provider_ = jni()->NewGlobalRef(provider.get());
}

}  // namespace jni_providers_internal

namespace {

// The one Java provider of a shared factory.
class SharedJavaProvider {
 public:
  explicit SharedJavaProvider(JavaProviderFactory make) : make_(std::move(make)) {}
  ~SharedJavaProvider() {
    // Runs when the last copy of the factory goes, so no Get can be under way on this object.
    jobject held = held_.load(std::memory_order_acquire);
    if (held != nullptr && jni() != nullptr) jni()->DeleteGlobalRef(held);
  }
  SharedJavaProvider(const SharedJavaProvider&) = delete;
  SharedJavaProvider& operator=(const SharedJavaProvider&) = delete;

  JniLocalRef Get() {
    jobject held = held_.load(std::memory_order_acquire);
    if (held == nullptr) {
      // Two threads may both see an empty slot and run this together, so the wrapped factory must
      // tolerate concurrent calls.
      JniLocalRef made = make_();
      if (made == nullptr) return nullptr;
      jobject global = jni()->NewGlobalRef(made.get());
      // Two first calls at once: the first stored object wins, the other is dropped.
      if (held_.compare_exchange_strong(held, global, std::memory_order_acq_rel)) {
        held = global;
      } else {
        // The failed exchange has loaded the winner's reference into held, so the return below
        // hands out the winner.
        jni()->DeleteGlobalRef(global);
      }
    }
    // Each caller gets its own local reference and can release it without touching the shared
    // global one.
    return JniNewLocalRef(held);
  }

 private:
  const JavaProviderFactory make_;
  std::atomic<jobject> held_{nullptr};  // global reference
};

}  // namespace

JavaProviderFactory SharedJavaProviderFactory(JavaProviderFactory make) {
  // std::function needs a copyable target, and the provider is not copyable. The shared pointer
  // also makes each copy of the factory use the same slot.
  auto shared = std::make_shared<SharedJavaProvider>(std::move(make));
  return [shared]() { return shared->Get(); };
}

namespace {

// The strings of a provider's format answer; none when it raised (logged) or the proxy is not
// bound.
template <typename Proxy>
std::vector<std::string> FormatStrings(Proxy* proxy, jobject provider, const char* proxy_name) {
  if (proxy == nullptr) {
    LOG(ERROR) << proxy_name << " is not bound";
    return {};
  }
  ExceptionOr<JniLocalRef> strings = proxy->format(provider);
  if (strings.HasException()) {
    strings.LogException();
    return {};
  }
  return JniToNativeStringArray(strings.GetData().get());
}

}  // namespace

JniBreakpointLabelsProvider::JniBreakpointLabelsProvider(JavaProviderFactory factory)
    : provider_(std::move(factory), "Breakpoint labels provider not available") {}

void JniBreakpointLabelsProvider::Collect() { provider_.Collect(); }

std::map<std::string, std::string> JniBreakpointLabelsProvider::Format() {
  std::map<std::string, std::string> labels;
  if (provider_.get() == nullptr) return labels;
  const std::vector<std::string> strings = FormatStrings(
      jniproxy::BreakpointLabelsProvider(), provider_.get(), "BreakpointLabelsProvider");
  // Adding to i rather than subtracting from the size avoids unsigned wrap-around on an empty
  // list. With "a", "1", "a", "2", "c" the loop stops at i = 2, as index 5 is past the end: "2"
  // replaces "1" and "c" is dropped.
  for (size_t i = 0; 2 * i + 1 < strings.size(); ++i) {
    labels[strings[2 * i]] = strings[2 * i + 1];
  }
  return labels;
}

JniUserIdProvider::JniUserIdProvider(JavaProviderFactory factory)
    : provider_(std::move(factory), "End user identity provider not available") {}

void JniUserIdProvider::Collect() { provider_.Collect(); }

bool JniUserIdProvider::Format(std::string* kind, std::string* id) {
  if (provider_.get() == nullptr) return false;
  const std::vector<std::string> strings =
      FormatStrings(jniproxy::UserIdProvider(), provider_.get(), "UserIdProvider");
  // Checked before either output is written, so a caller's values stay untouched when there is no
  // identity.
  if (strings.size() != 2) return false;
  *kind = strings[0];
  *id = strings[1];
  return true;
}

}  // namespace zuraradi::zuvo
