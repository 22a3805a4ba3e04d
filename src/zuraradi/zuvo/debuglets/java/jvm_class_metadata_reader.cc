/*
 * Builds a description of a class's fields and methods by walking the class, its interfaces and
 * its superclasses through JVMTI, and caches the result per class. GetClassMetadata looks in the
 * cache, builds an entry without the lock on a miss, and then stores it. LoadClassMetadata drives
 * the walk and passes one set of method keys and one entry through each step, so what was met
 * earlier decides which later methods are dropped. A visibility policy, if given, can remove
 * members or hide the data of fields.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"

#include <jvmti.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_static_field_reader.h"

namespace zuraradi::zuvo {

namespace {

// The prefix of the synthetic fields through which an inner class holds captured variables.
constexpr char kCapturedVariablePrefix[] = "val$";

// A JVMTI-allocated block, freed on every path.
template <typename T>
struct MetadataJvmtiBlock {
  MetadataJvmtiBlock() = default;
  // Copying is disabled because two owners would deallocate the same block.
  MetadataJvmtiBlock(const MetadataJvmtiBlock&) = delete;
  MetadataJvmtiBlock& operator=(const MetadataJvmtiBlock&) = delete;
  ~MetadataJvmtiBlock() {
    if (data != nullptr) jvmti()->Deallocate(reinterpret_cast<unsigned char*>(data));
  }
  T* data = nullptr;
};

// Releases the global class references that the static-field readers of a cached entry hold,
// while the map still runs on a thread with a JNI environment.
void ReleaseEntryRefs(jobject, std::unique_ptr<ClassMetadataReader::Entry>* entry) {
  for (const auto& reader : (*entry)->static_fields) reader->ReleaseRef();
}

// The empty entry of a null class, shared and never changed.
const ClassMetadataReader::Entry& EmptyClassMetadata() {
  // Allocated once and never deleted, so references handed out earlier stay valid even while
  // static objects are being destroyed at exit.
  static const ClassMetadataReader::Entry* const kEmpty = new ClassMetadataReader::Entry();
  return *kEmpty;
}

}  // namespace

std::string ProcessFieldName(std::string name) {
  // sizeof counts the terminating zero, so the prefix length is 5 - 1 = 4. "val$count" becomes
  // "count", while "value" differs at its fourth character and stays as it is.
  constexpr size_t kPrefixLength = sizeof(kCapturedVariablePrefix) - 1;
  if (name.compare(0, kPrefixLength, kCapturedVariablePrefix) == 0) name.erase(0, kPrefixLength);
  return name;
}

JvmClassMetadataReader::JvmClassMetadataReader(DataVisibilityPolicy* data_visibility_policy)
    : data_visibility_policy_(data_visibility_policy) {
  // Set before any entry can be stored, so no entry is released without giving up its class
  // references.
  cache_.set_release_hook(ReleaseEntryRefs);
}

const ClassMetadataReader::Entry& JvmClassMetadataReader::GetClassMetadata(jclass cls) {
  if (cls == nullptr) return EmptyClassMetadata();
  {
    core::MutexLock lock(&mu_);
    // Returning a reference past the end of the lock works because the map holds a pointer to the
    // entry: the map may rearrange its slots, but the entry stays where it is.
    if (std::unique_ptr<Entry>* found = cache_.Find(cls)) return **found;
  }

  // JVMTI walks of a deep hierarchy are slow; other threads keep looking up meanwhile.
  auto built = std::make_unique<Entry>();
  LoadClassMetadata(cls, built.get());

  core::MutexLock lock(&mu_);
  // `stored` tells the outcome rather than the return value of Insert: it is also set when the key
  // was already present, and stays null when nothing could be stored.
  decltype(cache_)::Entry* stored = nullptr;
  cache_.Insert(cls, std::move(built), &stored);
  if (stored != nullptr) return *stored->second;  // ours, or the one another thread stored first
  LOG(ERROR) << "Class metadata could not be cached, signature: "
             << built->signature.object_signature;
  // The vector may reallocate as it grows, but that moves only the pointers, so references
  // returned earlier remain valid.
  uncached_.push_back(std::move(built));
  return *uncached_.back();
}

void JvmClassMetadataReader::LoadClassMetadata(jclass cls, Entry* entry) {
  const std::string signature = GetClassSignature(cls);
  // Without a signature the entry stays empty; the caller still stores and returns it.
  if (signature.empty()) return;
  entry->signature = JSignatureFromSignature(signature);

  MethodKeys method_keys;
  // The loop replaces and releases `current` on its way up, so it starts with a reference of its
  // own and leaves the caller's `cls` alone.
  JniLocalRef current = JniNewLocalRef(cls);
  while (true) {
    jclass klass = static_cast<jclass>(current.get());
    LoadSingleClassMetadata(klass, &method_keys, entry);
    LoadImplementedInterfacesMetadata(klass, &method_keys, entry);
    JniLocalRef superclass(jni()->GetSuperclass(klass));
    // GetSuperclass returns null for java.lang.Object, and also for interfaces and primitive
    // classes. `current` then still holds the last class visited, which the check after the loop
    // needs.
    if (superclass == nullptr) break;
    current = std::move(superclass);
  }
  // Interfaces and primitive classes end the walk below java.lang.Object; they list its methods
  // last all the same.
  jclass object_class = jniproxy::Object() != nullptr ? jniproxy::Object()->GetClass() : nullptr;
  if (object_class != nullptr && !jni()->IsSameObject(current.get(), object_class)) {
    LoadSingleClassMetadata(object_class, &method_keys, entry);
  }

  // Each class appended its fields last first, the class itself before its superclasses.
  std::reverse(entry->instance_fields.begin(), entry->instance_fields.end());
  std::reverse(entry->static_fields.begin(), entry->static_fields.end());
}

void JvmClassMetadataReader::LoadSingleClassMetadata(jclass cls, MethodKeys* method_keys,
                                                     Entry* entry) {
  const std::string signature = GetClassSignature(cls);
  if (signature.empty()) return;
  const JSignature class_signature = JSignatureFromSignature(signature);
  std::unique_ptr<DataVisibilityPolicy::Class> policy_class;
  if (data_visibility_policy_ != nullptr) {
    // Asked for the class being walked, so an inherited member is judged by the policy of the
    // class that declares it.
    policy_class = data_visibility_policy_->GetClassVisibility(cls);
  }

  jint field_count = 0;
  MetadataJvmtiBlock<jfieldID> fields;
  jvmtiError error = jvmti()->GetClassFields(cls, &field_count, &fields.data);
  // A failure here loses the fields of this class but does not stop its methods from being read.
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassFields failed, error: " << error;
  } else {
    for (jint i = field_count - 1; i >= 0; --i) {
      LoadFieldInfo(cls, fields.data[i], policy_class.get(), entry);
    }
  }

  jint method_count = 0;
  MetadataJvmtiBlock<jmethodID> methods;
  error = jvmti()->GetClassMethods(cls, &method_count, &methods.data);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassMethods failed, error: " << error;
    return;
  }
  for (jint i = 0; i < method_count; ++i) {
    Method method = LoadMethodInfo(class_signature, methods.data[i], policy_class.get());
    // An empty name is how LoadMethodInfo reports a method that could not be read or that the
    // policy hides.
    if (method.name.empty()) continue;
    // Leaving out the return type lets an override with a narrower one replace the inherited
    // method: get() returning String and get() returning Object share a key, and the first one met
    // is kept. The walk starts at the class itself, so its version comes before the inherited one.
    // Static methods keep the full signature in the key.
    std::pair<std::string, std::string> key(
        method.name, method.is_static() ? method.signature : TrimReturnType(method.signature));
    if (!method_keys->insert(std::move(key)).second) continue;
    entry->methods.push_back(std::move(method));
  }
}

void JvmClassMetadataReader::LoadImplementedInterfacesMetadata(jclass cls, MethodKeys* method_keys,
                                                               Entry* entry) {
  jint count = 0;
  MetadataJvmtiBlock<jclass> interfaces;
  const jvmtiError error = jvmti()->GetImplementedInterfaces(cls, &count, &interfaces.data);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetImplementedInterfaces failed, error: " << error;
    return;
  }
  // The array holds new local references, one per interface.
  std::vector<JniLocalRef> owned;
  owned.reserve(static_cast<size_t>(count));
  for (jint i = 0; i < count; ++i) owned.emplace_back(interfaces.data[i]);
  for (const JniLocalRef& interface : owned) {
    LoadSingleClassMetadata(static_cast<jclass>(interface.get()), method_keys, entry);
    // JVMTI reports just the directly implemented interfaces, so their own parents are reached by
    // recursion.
    LoadImplementedInterfacesMetadata(static_cast<jclass>(interface.get()), method_keys, entry);
  }
}

void JvmClassMetadataReader::LoadFieldInfo(jclass cls, jfieldID field,
                                           const DataVisibilityPolicy::Class* policy_class,
                                           Entry* entry) {
  jint modifiers = 0;
  jvmtiError error = jvmti()->GetFieldModifiers(cls, field, &modifiers);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetFieldModifiers failed, error: " << error;
    return;
  }
  MetadataJvmtiBlock<char> raw_name, raw_signature;
  error = jvmti()->GetFieldName(cls, field, &raw_name.data, &raw_signature.data, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetFieldName failed, error: " << error;
    return;
  }
  if (raw_signature.data == nullptr || raw_signature.data[0] == '\0') {
    LOG(ERROR) << "Empty field signature is unexpected";
    return;
  }
  // The prefix is removed before the policy is asked, so a rule for "x" also applies to a captured
  // variable stored as "val$x".
  const std::string name = ProcessFieldName(raw_name.data != nullptr ? raw_name.data : "");
  const bool is_static = (modifiers & kStaticModifier) != 0;

  bool data_hidden = false;
  FormatMessageModel reason;
  if (policy_class != nullptr) {
    if (!policy_class->IsFieldVisible(name, modifiers)) {
      // An invisible field is left out altogether. For instance fields the entry records that
      // something is missing; for static ones it does not.
      if (!is_static) entry->instance_fields_omitted = true;
      return;
    }
    std::string reason_text;
    // This is the milder case: the field is still listed, but its reader is told to hide the value
    // and is given the policy's text as the reason.
    data_hidden = !policy_class->IsFieldDataVisible(name, modifiers, &reason_text);
    if (data_hidden) reason.format = std::move(reason_text);
  }

  JSignature field_signature = JSignatureFromSignature(raw_signature.data);
  if (is_static) {
    // A static field is read through its class, so this reader is given `cls`; the instance reader
    // below takes no class.
    entry->static_fields.push_back(std::make_unique<JvmStaticFieldReader>(
        cls, name, field, std::move(field_signature), data_hidden, std::move(reason)));
  } else {
    entry->instance_fields.push_back(std::make_unique<JvmInstanceFieldReader>(
        name, field, std::move(field_signature), data_hidden, std::move(reason)));
  }
}

ClassMetadataReader::Method JvmClassMetadataReader::LoadMethodInfo(
    const JSignature& class_signature, jmethodID method,
    const DataVisibilityPolicy::Class* policy_class) {
  MetadataJvmtiBlock<char> name, signature;
  jvmtiError error = jvmti()->GetMethodName(method, &name.data, &signature.data, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodName failed, error: " << error;
    return Method{};
  }
  jint modifiers = 0;
  error = jvmti()->GetMethodModifiers(method, &modifiers);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodModifiers failed, error: " << error;
    return Method{};
  }
  // A missing name becomes an empty string, which the caller skips in the same way as a hidden
  // method.
  Method record{class_signature, name.data != nullptr ? name.data : "",
                signature.data != nullptr ? signature.data : "", modifiers};
  if (policy_class != nullptr &&
      !policy_class->IsMethodVisible(record.name, record.signature, modifiers)) {
    return Method{};
  }
  return record;
}

}  // namespace zuraradi::zuvo
