#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"

#include <string>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

namespace {

constexpr jint kReadersFactoryStaticModifier = 0x0008;

// "a.b.C" -> "La/b/C;".
std::string SignatureOfDottedClassName(const std::string& class_name) {
  std::string signature = "L";
  for (char c : class_name) signature += c == '.' ? '/' : c;
  return signature + ";";
}

}  // namespace

std::unique_ptr<LocalVariableReader> JvmReadersFactory::CreateLocalVariableReader(
    const std::string& name, FormatMessageModel* error) {
  if (evaluators_->method_locals != nullptr) {
    std::shared_ptr<const MethodLocals::Entry> entry =
        evaluators_->method_locals->GetLocalVariables(method_);
    for (const auto& reader : entry->locals) {
      if (reader->IsDefinedAtLocation(location_) && reader->GetName() == name) {
        return reader->Clone();
      }
    }
  }
  *error = FormatMessageModel{InvalidIdentifier, {name}};
  return nullptr;
}

std::unique_ptr<StaticFieldReader> JvmReadersFactory::CreateStaticFieldReader(
    const std::string& class_name, const std::string& field_name, FormatMessageModel* error) {
  const std::string signature = SignatureOfDottedClassName(class_name);
  JniLocalRef cls(evaluators_->class_indexer == nullptr
                      ? nullptr
                      : evaluators_->class_indexer->FindClassBySignature(signature));
  if (cls == nullptr) {
    *error =
        FormatMessageModel{ClassNotLoaded, {TypeNameFromJObjectSignature(signature), signature}};
    return nullptr;
  }
  jint count = 0;
  jfieldID* fields = nullptr;
  jvmtiError code = jvmti()->GetClassFields(static_cast<jclass>(cls.get()), &count, &fields);
  if (code != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassFields failed, error: " << code;
    *error = FormatMessageModel{InvalidIdentifier, {class_name + "." + field_name}};
    return nullptr;
  }
  std::unique_ptr<StaticFieldReader> reader;
  for (jint i = 0; i < count && reader == nullptr; ++i) {
    char* name = nullptr;
    char* field_signature = nullptr;
    jint modifiers = 0;
    if (jvmti()->GetFieldName(static_cast<jclass>(cls.get()), fields[i], &name, &field_signature,
                              nullptr) == JVMTI_ERROR_NONE &&
        jvmti()->GetFieldModifiers(static_cast<jclass>(cls.get()), fields[i], &modifiers) ==
            JVMTI_ERROR_NONE &&
        (modifiers & kReadersFactoryStaticModifier) != 0 && field_name == name) {
      reader =
          std::make_unique<StaticFieldReader>(static_cast<jclass>(cls.get()), field_name, fields[i],
                                              JSignatureFromSignature(field_signature));
    }
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(field_signature));
  }
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(fields));
  if (reader == nullptr)
    *error = FormatMessageModel{InvalidIdentifier, {class_name + "." + field_name}};
  return reader;
}

}  // namespace zuraradi::zuvo
