#include "zuraradi/zuvo/debuglets/java/method_locals.h"

#include <jvmti.h>

#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_local_variable_reader.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

namespace {

constexpr jint kMethodLocalsStaticModifier = 0x0008;

// Frees a JVMTI-allocated block on every path.
template <typename T>
struct JvmtiBlock {
  ~JvmtiBlock() {
    if (data != nullptr) jvmti()->Deallocate(reinterpret_cast<unsigned char*>(data));
  }
  T* data = nullptr;
};

}  // namespace

std::shared_ptr<const MethodLocals::Entry> MethodLocals::GetLocalVariables(jmethodID method) {
  {
    core::MutexLock lock(&mu_);
    auto it = entries_.find(method);
    if (it != entries_.end()) return it->second;
  }
  std::shared_ptr<const Entry> entry = BuildEntry(method);
  core::MutexLock lock(&mu_);
  return entries_.emplace(method, std::move(entry)).first->second;
}

void MethodLocals::JvmtiOnCompiledMethodUnload(jmethodID method) {
  std::shared_ptr<const Entry> dropped;  // destroyed after the lock is released
  core::MutexLock lock(&mu_);
  auto it = entries_.find(method);
  if (it == entries_.end()) return;
  dropped = std::move(it->second);
  entries_.erase(it);
}

std::shared_ptr<const MethodLocals::Entry> MethodLocals::BuildEntry(jmethodID method) {
  auto entry = std::make_shared<Entry>();
  jint count = 0;
  JvmtiBlock<jvmtiLocalVariableEntry> table;
  jvmtiError error = jvmti()->GetLocalVariableTable(method, &count, &table.data);
  if (error != JVMTI_ERROR_NONE) {
    if (error != JVMTI_ERROR_ABSENT_INFORMATION) {
      LOG(ERROR) << "GetLocalVariableTable failed, error: " << error;
    }
    return entry;
  }
  // The strings of each entry are freed whatever happens below.
  std::vector<JvmtiBlock<char>> strings(static_cast<size_t>(count) * 2);
  for (jint i = 0; i < count; ++i) {
    strings[2 * i].data = table.data[i].name;
    strings[2 * i + 1].data = table.data[i].signature;
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table.data[i].generic_signature));
  }
  jint arguments_size = 0;
  jvmti()->GetArgumentsSize(method, &arguments_size);
  jint modifiers = 0;
  jvmti()->GetMethodModifiers(method, &modifiers);
  const bool is_static = (modifiers & kMethodLocalsStaticModifier) != 0;

  JniLocalRef cls = GetMethodDeclaringClass(method);
  std::unique_ptr<DataVisibilityPolicy::Class> visibility;
  if (policy_ != nullptr && cls != nullptr) {
    visibility = policy_->GetClassVisibility(static_cast<jclass>(cls.get()));
  }
  JvmtiBlock<char> method_name, method_signature;
  if (visibility != nullptr) {
    jvmti()->GetMethodName(method, &method_name.data, &method_signature.data, nullptr);
  }
  const std::string name_text = method_name.data == nullptr ? "" : method_name.data;
  const std::string signature_text = method_signature.data == nullptr ? "" : method_signature.data;

  for (jint i = 0; i < count; ++i) {
    const jvmtiLocalVariableEntry& variable = table.data[i];
    const std::string name = variable.name == nullptr ? "" : variable.name;
    bool is_read_error = false;
    FormatMessageModel read_error;
    if (visibility != nullptr) {
      if (!visibility->IsVariableVisible(name_text, signature_text, name)) continue;
      std::string reason;
      if (!visibility->IsVariableDataVisible(name_text, signature_text, name, &reason)) {
        is_read_error = true;
        read_error = FormatMessageModel{reason, {}};
      }
    }
    entry->locals.push_back(std::make_unique<JvmLocalVariableReader>(
        variable, variable.slot < arguments_size, is_read_error, read_error));
  }
  if (!is_static && cls != nullptr) {
    std::string this_signature = GetClassSignature(cls.get());
    jvmtiLocalVariableEntry this_entry{};
    this_entry.start_location = 0;
    this_entry.length = -1;
    this_entry.name = const_cast<char*>("this");
    this_entry.signature = this_signature.data();
    this_entry.slot = 0;
    entry->local_instance =
        std::make_unique<JvmLocalVariableReader>(this_entry, true, false, FormatMessageModel{});
  }
  return entry;
}

}  // namespace zuraradi::zuvo
