/*
 * Copies the labels into a new Java map one entry at a time and gives up with null at the first
 * failure, so a caller never receives a partly filled map.
 */
#include "zuraradi/zuvo/debuglets/java/debuggee_labels.h"

#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

namespace zuraradi::zuvo {

JniLocalRef DebuggeeLabels::Get() const {
  jniproxy::HashMapClass* hash_map = jniproxy::HashMap();
  if (hash_map == nullptr) return nullptr;
  ExceptionOr<JniLocalRef> map = hash_map->NewObject();
  if (map.HasException()) return nullptr;
  for (const auto& [name, value] : labels_) {
    JniLocalRef java_name = JniToJavaString(name);
    JniLocalRef java_value = java_name == nullptr ? nullptr : JniToJavaString(value);
    if (java_value == nullptr) {
      // A failed string conversion can leave a Java exception pending, which must not outlive this
      // call.
      jni()->ExceptionClear();
      return nullptr;
    }
    if (hash_map->put(map.GetData().get(), java_name.get(), java_value.get()).HasException()) {
      return nullptr;
    }
  }
  return map.Release();
}

}  // namespace zuraradi::zuvo
