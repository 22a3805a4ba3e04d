// SafeMethodCaller: the method caller of expressions, log points and pretty printers, made for one
// use under the quota of its call-site kind and destroyed after it. For every call it resolves the
// implementation that would run, asks the Config for the governing rule and then refuses the call,
// makes it directly through JNI (after the rule's pre-call hook) or runs its bytecode in the
// interpreter.
//
// It is also the interpreter's supervisor, and keeps the budgets of the whole use: instructions
// interpreted (nested methods included), class files loaded into the cache, and the depth of
// nested interpretation. It keeps the set of objects created during the use, held by global
// references until the caller is destroyed: interpreted code may store only into objects and
// arrays of that set, which is what makes the absence of side effects checkable. Budgets are never
// refunded and the set only grows, so later calls of one use inherit both.
//
// One caller belongs to one application thread; it takes no lock. The Config is shared read-only,
// the class-files cache locks itself.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_METHOD_CALLER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_METHOD_CALLER_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jobject_map.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_interpreter.h"

namespace zuraradi::zuvo {

class ClassIndexer;

// User messages of refused and failed calls (a method missing from its class file is reported
// with the method call evaluator's StaticMethodNotFound and InstanceMethodNotFound).
inline constexpr char MethodNotSafe[] = "Calling $0 is not allowed";
inline constexpr char StackOverflow[] = "Stack overflow";
inline constexpr char ClassLoadFailed[] = "Failed to load Java class $0";
inline constexpr char MethodLoadQuotaExceeded[] =
    "Method execution uses too many classes, which can affect application performance";
inline constexpr char InterpreterQuotaExceeded[] =
    "Method executes too many instructions, which can affect application performance";
inline constexpr char MethodNotSafeNewArrayTooLarge[] =
    "Method $0 blocked (attempted to allocate $1 elements array)";
inline constexpr char MethodNotSafeAttemptedArrayChange[] =
    "Method $0 is not safe (attempted to change an array)";
inline constexpr char MethodNotSafeAttemptedChangeStaticField[] =
    "Method $0 is not safe (attempted to change static field $2 of class $1)";
inline constexpr char MethodNotSafeAttemptedInstanceFieldChange[] =
    "Method $0 attempted to change instance field $2 of class $1";

// Counts one instruction asked for in `*asked`: true while fewer than `quota` were asked for
// before it. The count stops at the largest int32, so that a quota set near it is never wrapped
// into a fresh budget.
bool ChargeInterpretedInstruction(int32_t* asked, int32_t quota);

class SafeMethodCaller : public MethodCaller, public vuredodu::VureDoduInterpreter::Supervisor {
 public:
  // The value type of the created-objects map, used as a set.
  struct Empty {};

  // What a call resolves to; it owns local references to both classes.
  struct CallTarget {
    JniLocalRef method_cls;  // declares the implementation that will run
    std::string method_cls_signature;
    JniLocalRef object_cls;  // the object's class; the named class of static/non-virtual calls
    std::string object_cls_signature;
    const Config::Method* rule = nullptr;
  };

  // None of the pointers is owned; all outlive the caller.
  SafeMethodCaller(const Config* config, Config::MethodCallQuota quota, ClassIndexer* class_indexer,
                   ClassFilesCache* class_files_cache)
      : config_(config),
        quota_(quota),
        class_indexer_(class_indexer),
        class_files_cache_(class_files_cache) {}
  SafeMethodCaller(const SafeMethodCaller&) = delete;
  SafeMethodCaller& operator=(const SafeMethodCaller&) = delete;
  ~SafeMethodCaller() override = default;

  ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& metadata, const JVariant& source,
                           std::vector<JVariant> arguments) override;

  // The decision procedure of one call, top-level or nested: `nonvirtual` asks for the exact
  // method of the named class, as invokespecial does. `source` is null for a static method.
  MethodCallResult InvokeInternal(bool nonvirtual, const ClassMetadataReader::Method& metadata,
                                  jobject source, std::vector<JVariant> arguments);

  // The method the innermost running interpreter runs ("com.x.Fix.alloc"); empty when none runs.
  std::string GetCurrentMethodName() const;

  // The method whose pre-call hook is running, for hooks that guard several methods of a class;
  // null outside a hook.
  const ClassMetadataReader::Method* hooked_method() const { return hooked_method_; }

  // Whether `object` was created during this use (by interpreted code, or returned by a direct
  // call whose rule has result_is_new_object).
  bool IsNewObject(jobject object);

  // Supervision of interpreted code.
  MethodCallResult InvokeNested(bool nonvirtual, const ConstantPool::MethodRef& method,
                                jobject source, std::vector<JVariant> arguments) override;
  std::unique_ptr<FormatMessageModel> IsNextInstructionAllowed() override;
  void NewObjectAllocated(jobject object) override;
  std::unique_ptr<FormatMessageModel> IsNewArrayAllowed(int32_t count) override;
  std::unique_ptr<FormatMessageModel> IsArrayModifyAllowed(jobject array) override;
  std::unique_ptr<FormatMessageModel> IsFieldModifyAllowed(
      jobject target, const ConstantPool::FieldRef& field) override;

  // The innermost running interpreter, or null.
  const vuredodu::VureDoduInterpreter* current_interpreter() const { return current_interpreter_; }
  const Config::MethodCallQuota& quota() const { return quota_; }
  int32_t instructions_executed() const { return instructions_executed_; }
  int32_t classes_loaded() const { return classes_loaded_; }

 private:
  // Fills `target`; false with `*error` set when the call cannot be resolved.
  bool GetCallTarget(bool nonvirtual, const ClassMetadataReader::Method& metadata, jobject source,
                     CallTarget* target, FormatMessageModel* error);
  static MethodCallResult MethodBlocked(const ClassMetadataReader::Method& metadata,
                                        const CallTarget& target);
  MethodCallResult InvokeJni(bool nonvirtual, const ClassMetadataReader::Method& metadata,
                             jobject source, std::vector<JVariant> arguments,
                             const CallTarget& target);
  MethodCallResult InvokeInterpreter(const ClassMetadataReader::Method& metadata, jobject source,
                                     std::vector<JVariant> arguments, const CallTarget& target);
  MethodCallResult CheckArguments(const JMethodSignature& signature,
                                  const std::vector<JVariant>& arguments);
  bool CheckSignature(const JSignature& parameter, const JVariant& argument);
  // The class file of `cls` from the cache, loading it while the class budget lasts; null with
  // `*error` set otherwise.
  std::unique_ptr<ClassFilesCache::Handle> CacheLoadClassFile(jclass cls,
                                                              FormatMessageModel* error);
  void InsertNewObject(jobject object);

  const Config* const config_;
  const Config::MethodCallQuota quota_;
  ClassIndexer* const class_indexer_;
  ClassFilesCache* const class_files_cache_;
  const vuredodu::VureDoduInterpreter* current_interpreter_ = nullptr;
  const ClassMetadataReader::Method* hooked_method_ = nullptr;
  int32_t instructions_executed_ = 0;
  int32_t classes_loaded_ = 0;
  JobjectMap<JObject_GlobalRef, Empty> new_objects_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_SAFE_METHOD_CALLER_H_
