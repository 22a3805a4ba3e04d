/*
 * Carries out one Java call at a time: a call's target is resolved to the class that declares the
 * implementation and the class it is called on, the pair selects a rule, and the rule sends the
 * call to the interpreter, to JNI or to a refusal. Interpreted code comes back through
 * InvokeNested, so nested calls pass the same decision as top-level ones. The instruction count,
 * class count, set of new objects and innermost interpreter are fields shared by all these paths.
 * Objects enter the set from interpreted allocations and from JNI results whose rule marks them
 * new; the store checks and rules with new_objects_only then consult it.
 */
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

#include <jvmti.h>

#include <limits>
#include <string>
#include <utility>

#include "core/flags/flag.h"
#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/jni_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_call_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kSafeMethodCallerUnit[] = "safe_method_caller";
// Compared as a whole string with the loader's class signature, hence the JNI form with slashes,
// the leading L and the closing semicolon.
constexpr char kSmcPlatformLoaderSignature[] =
    "Ljdk/internal/loader/ClassLoaders$PlatformClassLoader;";

// Sites of the internal errors, so that a report names the broken invariant.
enum SafeCallSite : int {
  kSmcSiteSourceNotObject = 101,
  kSmcSiteResultType = 102,
  kSmcSiteAction = 103,
  kSmcSiteNoMethodId = 104,
  kSmcSiteNoObjectClass = 105,
  kSmcSiteUnparsableSignature = 106,
  kSmcSiteNotInstanceOfClass = 107,
  kSmcSiteArgumentsCount = 108,
  kSmcSiteArgumentType = 109,
  kSmcSiteSafeCallerDisabled = 110,
};

FormatMessageModel SmcInternalError(SafeCallSite site) {
  return InternalErrorMessage(kSafeMethodCallerUnit, site);
}

// For the supervisor checks, where a null pointer means permission: a non-null result is both the
// refusal and the message to show.
std::unique_ptr<FormatMessageModel> SmcRefusal(const char* format,
                                               std::vector<std::string> parameters = {}) {
  return std::make_unique<FormatMessageModel>(FormatMessageModel{format, std::move(parameters)});
}

// A local reference to the class of JNI signature `signature` as the indexer knows it loaded;
// null when it is not. The type owns the class it finds, and may go with the last holder of the
// type, so the reference is taken while the type is held.
JniLocalRef SmcFindLoadedClass(ClassIndexer* class_indexer, const std::string& signature) {
  std::shared_ptr<ClassIndexer::Type> type = class_indexer->GetReference(signature);
  jclass cls = type == nullptr ? nullptr : type->FindClass();
  return JniLocalRef(cls == nullptr ? nullptr : jni()->NewLocalRef(cls));
}

// Whether `cls` is a class of the JDK (defined by the boot or the platform class loader) that the
// JVM has initialised.
bool IsInitializedJdkClass(jclass cls) {
  // The status is a set of bits, so the flag is tested with a mask. Arrays and primitive types
  // report bits of their own instead of the initialised one, and so answer false here.
  jint status = 0;
  if (jvmti()->GetClassStatus(cls, &status) != JVMTI_ERROR_NONE ||
      (status & JVMTI_CLASS_STATUS_INITIALIZED) == 0) {
    return false;
  }
  jobject loader = nullptr;
  if (jvmti()->GetClassLoader(cls, &loader) != JVMTI_ERROR_NONE) return false;
  // JVMTI reports the boot loader as null, so a null loader is a positive answer and not a
  // failure.
  if (loader == nullptr) return true;
  const bool platform = GetObjectClassSignature(loader) == kSmcPlatformLoaderSignature;
  // The loader came back as a new local reference. It is dropped at once, since this may run for
  // many classes before the thread returns to Java and frees its local references.
  jni()->DeleteLocalRef(loader);
  return platform;
}

}  // namespace

// Unpacks the source, delegates to InvokeInternal and flattens its three outcomes into a value or
// a message; a Java exception thrown by the called method becomes a formatted message. For a
// static method the source is not looked at and `object` stays null. A null reference is still an
// object here, so it passes this check and turns into a NullPointerException further on.
ErrorOr<JVariant> SafeMethodCaller::Invoke(const ClassMetadataReader::Method& metadata,
                                           const JVariant& source,
                                           std::vector<JVariant> arguments) {
  jobject object = nullptr;
  if (!metadata.is_static() && !source.get(&object)) {
    return SmcInternalError(kSmcSiteSourceNotObject);
  }
  MethodCallResult result = InvokeInternal(false, metadata, object, std::move(arguments));
  switch (result.type()) {
    case MethodCallResult::Type::Success: return result.release_return_value();
    case MethodCallResult::Type::JavaException: return result.format_exception();
    case MethodCallResult::Type::Error: return result.error();
  }
  // Reached only with a type outside the three cases. The switch has no default, which lets the
  // compiler point out an enum value that is added but not handled.
  return SmcInternalError(kSmcSiteResultType);
}

MethodCallResult SafeMethodCaller::InvokeInternal(bool nonvirtual,
                                                  const ClassMetadataReader::Method& metadata,
                                                  jobject source, std::vector<JVariant> arguments) {
  // Comes before the target is resolved, because a virtual call takes its class from the object
  // itself. The outcome is a Java exception, as the JVM would throw, and not an Error of the
  // caller.
  if (source == nullptr && !metadata.is_static()) {
    ExceptionOr<JniLocalRef> exception = jniproxy::NullPointerException()->NewObject();
    exception.LogException();
    return MethodCallResult::JavaException(exception.GetData().get());
  }

  CallTarget target;
  FormatMessageModel error;
  if (!GetCallTarget(nonvirtual, metadata, source, &target, &error)) {
    return MethodCallResult::Error(std::move(error));
  }
  switch (target.rule->action) {
    case Config::Method::Action::Interpret:
      return InvokeInterpreter(metadata, source, std::move(arguments), target);
    case Config::Method::Action::Allow:
      return InvokeJni(nonvirtual, metadata, source, std::move(arguments), target);
    case Config::Method::Action::Block: return MethodBlocked(metadata, target);
  }
  return MethodCallResult::Error(SmcInternalError(kSmcSiteAction));
}

// Finds two classes, because a rule may depend on both. If `source` is of class Fix, which
// inherits toString from java.lang.Object, object_cls is Fix and method_cls is Object; if Fix
// overrides toString, both are Fix. Static and non-virtual calls start from the named class
// instead of the object's class.
bool SafeMethodCaller::GetCallTarget(bool nonvirtual, const ClassMetadataReader::Method& metadata,
                                     jobject source, CallTarget* target,
                                     FormatMessageModel* error) {
  JNIEnv* env = jni();
  if (metadata.is_static() || nonvirtual) {
    // The named class is used only once initialised: looking a method up through JNI would
    // otherwise run its static initialiser, outside any rule.
    JniLocalRef cls = SmcFindLoadedClass(class_indexer_, metadata.class_signature.object_signature);
    if (cls == nullptr || !IsClassInitialized(static_cast<jclass>(cls.get()))) {
      *error = FormatMessageModel{vuredodu::ClassNotLoaded,
                                  {TypeNameFromSignature(metadata.class_signature),
                                   SignatureFromJSignature(metadata.class_signature)}};
      return false;
    }
    // A second reference, because each JniLocalRef of the target owns its own. It has to be made
    // before the next line moves `cls` away.
    if (metadata.is_static()) target->method_cls.reset(env->NewLocalRef(cls.get()));
    target->object_cls = std::move(cls);
  } else {
    target->object_cls = GetObjectClass(source);
    if (target->object_cls == nullptr) {
      *error = SmcInternalError(kSmcSiteNoObjectClass);
      return false;
    }
  }
  if (!metadata.is_static()) {
    // Looked up in the object's class, not in the class that the metadata names, so the ID is that
    // of the override that will run. For a non-virtual call object_cls is the named class, and an
    // override in a subclass is passed over.
    jmethodID method = env->GetMethodID(static_cast<jclass>(target->object_cls.get()),
                                        metadata.name.c_str(), metadata.signature.c_str());
    // A failed lookup leaves a Java exception pending, and most JNI functions must not be called
    // in that state, so this is tested before the ID is used.
    if (env->ExceptionCheck()) {
      *error = MethodCallResult::PendingJniException().format_exception();
      return false;
    }
    if (method == nullptr) {
      *error = SmcInternalError(kSmcSiteNoMethodId);
      return false;
    }
    target->method_cls = GetMethodDeclaringClass(method);
  }
  target->method_cls_signature = GetClassSignature(target->method_cls.get());
  // Mostly one class (static calls, methods the object's class declares): one JVMTI call less.
  target->object_cls_signature =
      env->IsSameObject(target->method_cls.get(), target->object_cls.get())
          ? target->method_cls_signature
          : GetClassSignature(target->object_cls.get());
  target->rule = config_->GetMethodRule(target->method_cls_signature, target->object_cls_signature,
                                        metadata.name, metadata.signature);
  return true;
}

MethodCallResult SafeMethodCaller::MethodBlocked(const ClassMetadataReader::Method& metadata,
                                                 const CallTarget& target) {
  return MethodCallResult::Error(FormatMessageModel{
      MethodNotSafe,
      {TypeNameFromJObjectSignature(target.method_cls_signature) + "." + metadata.name}});
}

// Makes the call natively, where no supervisor watches the code that runs; every condition
// therefore has to hold beforehand. The order matters: the new-object condition, then the hook,
// then the checks of the arguments as the hook left them, and only then the call.
MethodCallResult SafeMethodCaller::InvokeJni(bool nonvirtual,
                                             const ClassMetadataReader::Method& metadata,
                                             jobject source, std::vector<JVariant> arguments,
                                             const CallTarget& target) {
  const Config::Method& rule = *target.rule;
  // A static method has a null source, which IsNewObject never accepts, so a rule with this flag
  // blocks static methods too.
  if (rule.new_objects_only && !IsNewObject(source)) return MethodBlocked(metadata, target);
  if (rule.pre_call != nullptr) {
    // A hook may make calls of its own (format's toString), which run their own hooks.
    const ClassMetadataReader::Method* outer = hooked_method_;
    hooked_method_ = &metadata;
    // The hook gets a pointer to the arguments and may replace them, which is why CheckArguments
    // runs after it. Any outcome but Success ends the call and becomes its result.
    MethodCallResult hook = rule.pre_call(this, source, &arguments);
    hooked_method_ = outer;
    if (hook.type() != MethodCallResult::Type::Success) return hook;
  }
  JMethodSignature signature;
  if (!ParseJMethodSignature(metadata.signature, &signature)) {
    LOG(ERROR) << "Failed to parse method signature, class: "
               << metadata.class_signature.object_signature << ", name: " << metadata.name
               << ", signature: " << metadata.signature;
    return MethodCallResult::Error(SmcInternalError(kSmcSiteUnparsableSignature));
  }
  JNIEnv* env = jni();
  // JNI does not verify that the object belongs to the class given for a non-virtual call. A
  // virtual call needs no such test, as object_cls was taken from the object.
  if (!metadata.is_static() && nonvirtual &&
      !env->IsInstanceOf(source, static_cast<jclass>(target.object_cls.get()))) {
    return MethodCallResult::Error(SmcInternalError(kSmcSiteNotInstanceOfClass));
  }
  MethodCallResult checked = CheckArguments(signature, arguments);
  if (checked.type() != MethodCallResult::Type::Success) return checked;

  JniMethodCaller caller;
  if (!caller.Bind(static_cast<jclass>(target.object_cls.get()), metadata)) {
    return MethodCallResult::Error(FormatMessageModel{
        vuredodu::ClassNotLoaded,
        {TypeNameFromJObjectSignature(target.object_cls_signature), target.object_cls_signature}});
  }
  MethodCallResult result = caller.Call(nonvirtual, source, arguments);
  // Null and primitive results are left out; only a real object can be stored into later. Once
  // registered, interpreted code of the same use may modify it.
  if (rule.result_is_new_object && result.type() == MethodCallResult::Type::Success &&
      result.return_value().has_non_null_object()) {
    jobject returned = nullptr;
    result.return_value().get(&returned);
    InsertNewObject(returned);
  }
  return result;
}

// JNI reads arguments by the method's signature without checking them, so a wrong count or type
// must be stopped here. Success carries an empty value that the caller ignores.
MethodCallResult SafeMethodCaller::CheckArguments(const JMethodSignature& signature,
                                                  const std::vector<JVariant>& arguments) {
  if (arguments.size() != signature.arguments.size()) {
    LOG(ERROR) << "Arguments count mismatch";
    return MethodCallResult::Error(SmcInternalError(kSmcSiteArgumentsCount));
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!CheckSignature(signature.arguments[i], arguments[i])) {
      LOG(ERROR) << "Type mismatch for argument " << i;
      return MethodCallResult::Error(SmcInternalError(kSmcSiteArgumentType));
    }
  }
  return MethodCallResult::Success(JVariant());
}

// The types must be equal, with no widening: an int for a long parameter is refused. Objects are
// then tested against the parameter's class, so a String passes for java.lang.Object, but not the
// reverse.
bool SafeMethodCaller::CheckSignature(const JSignature& parameter, const JVariant& argument) {
  if (argument.type() != parameter.type) {
    LOG(ERROR) << "Type mismatch, expected type: " << static_cast<int>(parameter.type)
               << ", specified type: " << static_cast<int>(argument.type());
    return false;
  }
  // Primitives are settled by the type comparison, and null fits any reference parameter.
  if (!argument.has_non_null_object()) return true;
  // An unknown class gives a refusal, since the object cannot then be shown to be an instance of
  // it.
  JniLocalRef cls = SmcFindLoadedClass(class_indexer_, parameter.object_signature);
  if (cls == nullptr) return false;
  jobject object = nullptr;
  argument.get(&object);
  if (!jni()->IsInstanceOf(object, static_cast<jclass>(cls.get()))) {
    LOG(ERROR) << "Type mismatch, expected type: " << parameter.object_signature
               << ", actual type: " << GetObjectClassSignature(object);
    return false;
  }
  return true;
}

std::string SafeMethodCaller::GetCurrentMethodName() const {
  return current_interpreter_ == nullptr ? std::string() : current_interpreter_->method_name();
}

bool SafeMethodCaller::IsNewObject(jobject object) {
  // Null is never new. Both store checks and new_objects_only rely on this to refuse a null
  // reference.
  return object != nullptr && new_objects_.Find(object) != nullptr;
}

void SafeMethodCaller::InsertNewObject(jobject object) {
  JobjectMap<JObject_GlobalRef, Empty>::Entry* entry = nullptr;
  new_objects_.Insert(object, Empty{}, &entry);
}

// Supervision of interpreted code.

MethodCallResult SafeMethodCaller::InvokeInterpreter(const ClassMetadataReader::Method& metadata,
                                                     jobject source,
                                                     std::vector<JVariant> arguments,
                                                     const CallTarget& target) {
  if (!core::GetFlag(FLAGS_enable_safe_caller)) {
    return MethodCallResult::Error(SmcInternalError(kSmcSiteSafeCallerDisabled));
  }
  // With both budgets at zero, interpretation is switched off for this kind of use, so the user is
  // told that the method is not allowed and not that a quota ran out.
  if (quota_.max_classes_load == 0 && quota_.max_interpreter_instructions == 0) {
    return MethodBlocked(metadata, target);
  }
  // With a limit of 3, an interpreter at depth 2 may start another, while one at depth 3 may not.
  // The outermost interpreter is not tested, as there is none running before it.
  if (current_interpreter_ != nullptr &&
      current_interpreter_->GetStackDepth() >=
          core::GetFlag(FLAGS_safe_caller_max_interpreter_stack_depth)) {
    LOG(INFO) << "Interpreter stack overflow:\n" << current_interpreter_->FormatCallStack();
    return MethodCallResult::Error(FormatMessageModel{StackOverflow, {}});
  }
  FormatMessageModel error;
  // Held until the function returns: `method` is found in the class file reached through this
  // handle, and the interpreter uses it throughout Execute.
  std::unique_ptr<ClassFilesCache::Handle> handle =
      CacheLoadClassFile(static_cast<jclass>(target.method_cls.get()), &error);
  if (handle == nullptr) return MethodCallResult::Error(std::move(error));

  ClassFile* class_file = handle->class_file();
  const ClassFile::Method* method =
      class_file->FindMethod(metadata.is_static(), metadata.name, metadata.signature);
  if (method == nullptr) {
    const ConstantPool::ClassRef* own = class_file->GetClass();
    const std::string own_signature = own != nullptr && own->type != nullptr
                                          ? own->type->GetSignature()
                                          : class_file->class_signature().object_signature;
    return MethodCallResult::Error(
        FormatMessageModel{metadata.is_static() ? StaticMethodNotFound : InstanceMethodNotFound,
                           {metadata.name, TypeNameFromJObjectSignature(own_signature)}});
  }

  // The new interpreter lives on this stack frame and is linked to its parent.
  // current_interpreter_ must be set back before the frame ends, or it would point to a destroyed
  // object; keep early returns out of these lines.
  const vuredodu::VureDoduInterpreter* parent = current_interpreter_;
  vuredodu::VureDoduInterpreter interpreter(this, method, parent, source, arguments);
  current_interpreter_ = &interpreter;
  MethodCallResult result = interpreter.Execute();
  current_interpreter_ = parent;
  return result;
}

std::unique_ptr<ClassFilesCache::Handle> SafeMethodCaller::CacheLoadClassFile(
    jclass cls, FormatMessageModel* error) {
  // The class budget keeps interpretation from reading the application's class files one after
  // another; the JDK's own classes that the JVM has initialised already are read from its runtime
  // image, and do not count against it. Whether a class is one is asked only when it is loaded or
  // the budget is spent.
  const bool within_budget = classes_loaded_ < quota_.max_classes_load;
  // With max_classes_load at 2 and two classes counted, a third application class goes to the
  // cache-only lookup below, while an initialised JDK class may still be loaded.
  if (within_budget || IsInitializedJdkClass(cls)) {
    bool loaded = false;
    std::unique_ptr<ClassFilesCache::Handle> handle = class_files_cache_->GetOrLoad(cls, &loaded);
    // `loaded` tells a real load from a cache hit, and a hit costs nothing. Past the budget the
    // class is already known to be exempt, so the test of within_budget also spares a second
    // query.
    if (loaded && within_budget && !IsInitializedJdkClass(cls)) ++classes_loaded_;
    if (handle == nullptr) {
      *error = FormatMessageModel{ClassLoadFailed,
                                  {TypeNameFromJObjectSignature(GetClassSignature(cls))}};
    }
    return handle;
  }
  // The budget limits loading, not use: a class file that is already cached can still be
  // interpreted after the budget is spent.
  std::unique_ptr<ClassFilesCache::Handle> handle = class_files_cache_->Get(cls);
  if (handle == nullptr) *error = FormatMessageModel{MethodLoadQuotaExceeded, {}};
  return handle;
}

MethodCallResult SafeMethodCaller::InvokeNested(bool nonvirtual,
                                                const ConstantPool::MethodRef& method,
                                                jobject source, std::vector<JVariant> arguments) {
  return InvokeInternal(nonvirtual, method.metadata.value, source, std::move(arguments));
}

// With a quota of 2, the first two calls see 0 and 1 and return true, and the third sees 2 and
// returns false. Refused requests are counted as well, so the count can exceed the quota. A quota
// of 0 refuses the first request.
bool ChargeInterpretedInstruction(int32_t* asked, int32_t quota) {
  const int32_t before = *asked;
  if (before < std::numeric_limits<int32_t>::max()) *asked = before + 1;
  return before < quota;
}

std::unique_ptr<FormatMessageModel> SafeMethodCaller::IsNextInstructionAllowed() {
  if (ChargeInterpretedInstruction(&instructions_executed_, quota_.max_interpreter_instructions)) {
    return nullptr;
  }
  return SmcRefusal(InterpreterQuotaExceeded);
}

void SafeMethodCaller::NewObjectAllocated(jobject object) { InsertNewObject(object); }

std::unique_ptr<FormatMessageModel> SafeMethodCaller::IsNewArrayAllowed(int32_t count) {
  // The limit is inclusive: with a limit of 100, an array of 100 elements passes and one of 101 is
  // refused.
  if (count <= core::GetFlag(FLAGS_safe_caller_max_array_elements)) return nullptr;
  return SmcRefusal(MethodNotSafeNewArrayTooLarge, {GetCurrentMethodName(), std::to_string(count)});
}

std::unique_ptr<FormatMessageModel> SafeMethodCaller::IsArrayModifyAllowed(jobject array) {
  if (IsNewObject(array)) return nullptr;
  return SmcRefusal(MethodNotSafeAttemptedArrayChange, {GetCurrentMethodName()});
}

std::unique_ptr<FormatMessageModel> SafeMethodCaller::IsFieldModifyAllowed(
    jobject target, const ConstantPool::FieldRef& field) {
  // A null target stands for a static field. Such a store is always refused, since a static field
  // belongs to no object created during this use.
  const bool is_static = target == nullptr;
  if (!is_static && IsNewObject(target)) return nullptr;
  const std::string owner = field.owner != nullptr && field.owner->type != nullptr
                                ? TypeNameFromJObjectSignature(field.owner->type->GetSignature())
                                : std::string();
  // Both formats number their parameters alike: $0 is the running method, $1 the owner and $2 the
  // field. The owner stays in the list even when its name is empty, or the field name would move
  // into its place.
  return SmcRefusal(is_static ? MethodNotSafeAttemptedChangeStaticField
                              : MethodNotSafeAttemptedInstanceFieldChange,
                    {GetCurrentMethodName(), owner, field.field_name});
}

}  // namespace zuraradi::zuvo
