/*
 * Finds the local variables of a Java method through JVMTI and caches a reader for each one the
 * visibility policy lets through. A lookup first searches the map under the lock, then builds the
 * entry with the lock released, and takes the lock again to store it. Building combines the
 * class's visibility rules, the reader for "this", the variable table and the arguments size. An
 * unload removes the entry from the map, while shared pointers already handed out keep it alive.
 */
#include "zuraradi/zuvo/debuglets/java/method_locals.h"

#include <jvmti.h>

#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_local_variable_reader.h"

namespace zuraradi::zuvo {

namespace {

constexpr jint kMethodLocalsStaticModifier = 0x0008;

// Frees a JVMTI-allocated block on every path.
template <typename T>
struct MethodLocalsJvmtiBlock {
  MethodLocalsJvmtiBlock() = default;
  MethodLocalsJvmtiBlock(MethodLocalsJvmtiBlock&& other) noexcept
      : data(std::exchange(other.data, nullptr)) {}
  MethodLocalsJvmtiBlock(const MethodLocalsJvmtiBlock&) = delete;
  MethodLocalsJvmtiBlock& operator=(const MethodLocalsJvmtiBlock&) = delete;
  ~MethodLocalsJvmtiBlock() {
    // Memory that JVMTI hands out must go back through Deallocate, not free or delete.
    if (data != nullptr) jvmti()->Deallocate(reinterpret_cast<unsigned char*>(data));
  }
  std::string str() const { return data == nullptr ? std::string() : std::string(data); }

  T* data = nullptr;
};

}  // namespace

std::shared_ptr<const MethodLocals::Entry> MethodLocals::GetLocalVariables(jmethodID method) {
  {
    core::MutexLock lock(&mu_);
    auto it = entries_.find(method);
    if (it != entries_.end()) return it->second;
  }
  std::shared_ptr<const Entry> entry = LoadEntry(method);
  if (entry == nullptr) return std::make_shared<const Entry>();
  core::MutexLock lock(&mu_);
  // Another thread may have stored the method meanwhile: its entry wins and ours is dropped.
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

std::shared_ptr<const MethodLocals::Entry> MethodLocals::LoadEntry(jmethodID method) {
  JniLocalRef cls = GetMethodDeclaringClass(method);
  if (cls == nullptr) return nullptr;
  const auto declaring_class = static_cast<jclass>(cls.get());

  std::unique_ptr<DataVisibilityPolicy::Class> rules;
  if (policy_ != nullptr) rules = policy_->GetClassVisibility(declaring_class);

  auto entry = std::make_shared<Entry>();
  entry->local_instance = LoadLocalInstance(declaring_class, method);

  MethodLocalsJvmtiBlock<char> method_name, method_signature;
  // The names serve only the policy's questions, so they are not fetched when no rules apply to
  // the class. Both texts then stay empty and unused.
  if (rules != nullptr) {
    const jvmtiError error =
        jvmti()->GetMethodName(method, &method_name.data, &method_signature.data, nullptr);
    if (error != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "GetMethodName failed, error: " << error;
      return nullptr;
    }
  }

  jint count = 0;
  MethodLocalsJvmtiBlock<jvmtiLocalVariableEntry> table;
  const jvmtiError table_error = jvmti()->GetLocalVariableTable(method, &count, &table.data);
  if (table_error == JVMTI_ERROR_ABSENT_INFORMATION || table_error == JVMTI_ERROR_NATIVE_METHOD) {
    // The entry returned here has no locals but may already carry the reader for "this", which
    // does not depend on the table.
    return entry;
  }
  if (table_error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Local variables table is not available, error: " << table_error;
    return nullptr;
  }
  // The strings of each table entry are freed whatever happens below.
  std::vector<MethodLocalsJvmtiBlock<char>> strings(static_cast<size_t>(count) * 3);
  // Each variable takes three places, for its name, signature and generic signature: variable 2
  // uses 6, 7 and 8. Deallocating the table does not free these strings, so they are taken over
  // before anything else can return.
  for (jint i = 0; i < count; ++i) {
    strings[3 * i].data = table.data[i].name;
    strings[3 * i + 1].data = table.data[i].signature;
    strings[3 * i + 2].data = table.data[i].generic_signature;
  }

  jint arguments_size = 0;
  // Arguments fill the lowest slots, with "this" first. An instance method taking one int has size
  // 2: slots 0 and 1 are arguments, and a variable in slot 2 is a local.
  const jvmtiError size_error = jvmti()->GetArgumentsSize(method, &arguments_size);
  if (size_error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetArgumentsSize failed, err = " << size_error
               << ", assuming all entires are locals";
    // No slot lies below 0, so every variable then counts as a local and the entry is still built.
    arguments_size = 0;
  }

  const std::string name_text = method_name.str();
  const std::string signature_text = method_signature.str();
  for (jint i = 0; i < count; ++i) {
    const jvmtiLocalVariableEntry& variable = table.data[i];
    const std::string name = variable.name == nullptr ? "" : variable.name;
    bool data_visible = true;
    std::string reason;
    if (rules != nullptr) {
      if (!rules->IsVariableVisible(name_text, signature_text, name)) continue;
      data_visible = rules->IsVariableDataVisible(name_text, signature_text, name, &reason);
    }
    entry->locals.push_back(std::make_unique<JvmLocalVariableReader>(
        variable, variable.slot < arguments_size, !data_visible,
        FormatMessageModel{data_visible ? std::string() : reason, {}}));
  }
  return entry;
}

// Null means either a static method or a failed JVMTI call. LoadEntry accepts both and goes on to
// build the entry without "this".
std::unique_ptr<LocalVariableReader> MethodLocals::LoadLocalInstance(jclass cls, jmethodID method) {
  jint modifiers = 0;
  jvmtiError error = jvmti()->GetMethodModifiers(method, &modifiers);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodModifiers failed, error: " << error;
    return nullptr;
  }
  if ((modifiers & kMethodLocalsStaticModifier) != 0) return nullptr;

  MethodLocalsJvmtiBlock<char> signature, generic;
  error = jvmti()->GetClassSignature(cls, &signature.data, &generic.data);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << error;
    return nullptr;
  }
  jvmtiLocalVariableEntry this_entry{};
  this_entry.start_location = 0;
  this_entry.length = -1;  // defined everywhere in the method
  // The JVMTI struct wants a non-const char*. The literal is not put in a block that frees it,
  // unlike the signatures above.
  this_entry.name = const_cast<char*>("this");
  this_entry.signature = signature.data;
  this_entry.generic_signature = generic.data;
  this_entry.slot = 0;
  // The flags mark "this" as an argument whose value is not hidden, whatever the policy says.
  return std::make_unique<JvmLocalVariableReader>(this_entry, true, false, FormatMessageModel{});
}

}  // namespace zuraradi::zuvo
