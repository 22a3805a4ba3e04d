#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"

#include <jvmti.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_static_field_reader.h"

namespace zuraradi::zuvo {

namespace {

// A JVMTI-allocated block, freed on every path.
template <typename T>
struct MetadataJvmtiBlock {
  MetadataJvmtiBlock() = default;
  MetadataJvmtiBlock(const MetadataJvmtiBlock&) = delete;
  MetadataJvmtiBlock& operator=(const MetadataJvmtiBlock&) = delete;
  ~MetadataJvmtiBlock() {
    if (data != nullptr) jvmti()->Deallocate(reinterpret_cast<unsigned char*>(data));
  }
  T* data = nullptr;
};

// Appends the readers of the fields that `cls` declares.
void AddDeclaredFieldReaders(jclass cls, ClassMetadataReader::Entry* entry) {
  jint count = 0;
  MetadataJvmtiBlock<jfieldID> fields;
  jvmtiError error = jvmti()->GetClassFields(cls, &count, &fields.data);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassFields failed, error: " << error;
    return;
  }
  for (jint i = 0; i < count; ++i) {
    MetadataJvmtiBlock<char> name, signature;
    jint modifiers = 0;
    if (jvmti()->GetFieldName(cls, fields.data[i], &name.data, &signature.data, nullptr) !=
            JVMTI_ERROR_NONE ||
        jvmti()->GetFieldModifiers(cls, fields.data[i], &modifiers) != JVMTI_ERROR_NONE) {
      continue;
    }
    JSignature field_signature = JSignatureFromSignature(signature.data);
    if ((modifiers & ClassMetadataReader::kStaticModifier) != 0) {
      entry->static_fields.push_back(std::make_unique<JvmStaticFieldReader>(
          cls, name.data, fields.data[i], std::move(field_signature), false, FormatMessageModel{}));
    } else {
      entry->instance_fields.push_back(std::make_unique<JvmInstanceFieldReader>(
          name.data, fields.data[i], std::move(field_signature), false, FormatMessageModel{}));
    }
  }
}

// Appends the methods that `cls` declares and that no method listed before hides.
void AddDeclaredMethods(jclass cls, std::set<std::string>* seen,
                        ClassMetadataReader::Entry* entry) {
  const JSignature class_signature{JType::Object, GetClassSignature(cls)};
  jint count = 0;
  MetadataJvmtiBlock<jmethodID> methods;
  jvmtiError error = jvmti()->GetClassMethods(cls, &count, &methods.data);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassMethods failed, error: " << error;
    return;
  }
  for (jint i = 0; i < count; ++i) {
    MetadataJvmtiBlock<char> name, signature;
    jint modifiers = 0;
    if (jvmti()->GetMethodName(methods.data[i], &name.data, &signature.data, nullptr) !=
            JVMTI_ERROR_NONE ||
        jvmti()->GetMethodModifiers(methods.data[i], &modifiers) != JVMTI_ERROR_NONE) {
      continue;
    }
    if (!seen->insert(std::string(name.data) + signature.data).second) continue;
    entry->methods.push_back(
        ClassMetadataReader::Method{class_signature, name.data, signature.data, modifiers});
  }
}

// Appends to `interfaces` those that `cls` implements directly, each once.
void CollectInterfaces(jclass cls, std::vector<JniLocalRef>* interfaces) {
  jint count = 0;
  MetadataJvmtiBlock<jclass> implemented;
  if (jvmti()->GetImplementedInterfaces(cls, &count, &implemented.data) != JVMTI_ERROR_NONE) {
    return;
  }
  for (jint i = 0; i < count; ++i) {
    bool known = false;
    for (const JniLocalRef& interface : *interfaces) {
      known = known || jni()->IsSameObject(interface.get(), implemented.data[i]);
    }
    if (known) {
      jni()->DeleteLocalRef(implemented.data[i]);
    } else {
      interfaces->emplace_back(implemented.data[i]);
    }
  }
}

std::unique_ptr<ClassMetadataReader::Entry> BuildClassMetadata(jclass cls) {
  auto entry = std::make_unique<ClassMetadataReader::Entry>();
  entry->signature = JSignature{JType::Object, GetClassSignature(cls)};
  std::set<std::string> seen_methods;
  std::vector<JniLocalRef> interfaces;
  JniLocalRef current = JniNewLocalRef(cls);
  while (current != nullptr) {
    jclass klass = static_cast<jclass>(current.get());
    AddDeclaredFieldReaders(klass, entry.get());
    AddDeclaredMethods(klass, &seen_methods, entry.get());
    CollectInterfaces(klass, &interfaces);
    current.reset(jni()->GetSuperclass(klass));
  }
  // Interfaces of interfaces join the list as it is walked.
  for (size_t i = 0; i < interfaces.size(); ++i) {
    jclass interface = static_cast<jclass>(interfaces[i].get());
    AddDeclaredMethods(interface, &seen_methods, entry.get());
    CollectInterfaces(interface, &interfaces);
  }
  return entry;
}

}  // namespace

const ClassMetadataReader::Entry& JvmClassMetadataReader::GetClassMetadata(jclass cls) {
  static const Entry* const kNoMetadata = new Entry();
  core::MutexLock lock(&mu_);
  if (std::unique_ptr<Entry>* found = entries_.Find(cls)) return **found;
  std::unique_ptr<Entry> built = BuildClassMetadata(cls);
  decltype(entries_)::Entry* stored = nullptr;
  entries_.Insert(cls, std::move(built), &stored);
  if (stored == nullptr) {
    LOG(ERROR) << "Class metadata could not be cached";
    return *kNoMetadata;
  }
  return *stored->second;
}

}  // namespace zuraradi::zuvo
