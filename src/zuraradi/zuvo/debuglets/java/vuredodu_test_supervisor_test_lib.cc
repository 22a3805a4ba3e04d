/*
 * Runs bytecode for tests and answers the interpreter's questions about what it may do. Run and
 * InvokeNested lead to Interpret, which links each new interpreter to the one in current_ and
 * takes its place there while it executes. A nested call is tried first against the added class
 * files, then against the classes allowed for direct JNI calls, and is otherwise refused. The
 * store checks search the references that NewObjectAllocated has gathered, and the public counters
 * let a test see which paths were taken.
 */
#include "zuraradi/zuvo/debuglets/java/vuredodu_test_supervisor.h"

#include <utility>

#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo::testing {

namespace {

// The permission methods return null to allow and a message to refuse.
std::unique_ptr<FormatMessageModel> TestRefusal(const char* text) {
  return std::make_unique<FormatMessageModel>(FormatMessageModel{text, {}});
}

// The JNI argument of `value`; false for a void value.
bool TestJniValue(const JVariant& value, jvalue* out) {
  // JNI reads the union member that matches the parameter type, so each case must fill its own. A
  // void value leaves `out` untouched.
  switch (value.type()) {
    case JType::Boolean: return value.get(&out->z);
    case JType::Byte: return value.get(&out->b);
    case JType::Char: return value.get(&out->c);
    case JType::Short: return value.get(&out->s);
    case JType::Int: return value.get(&out->i);
    case JType::Long: return value.get(&out->j);
    case JType::Float: return value.get(&out->f);
    case JType::Double: return value.get(&out->d);
    case JType::Object: return value.get(&out->l);
    case JType::Void: return false;
  }
  return false;
}

}  // namespace

// With no call in progress current_ is null, so this interpreter has no caller above it.
MethodCallResult VureDoduTestSupervisor::Run(const ClassFile::Method* method, jobject source,
                                             const std::vector<JVariant>& arguments) {
  return Interpret(method, source, arguments);
}

MethodCallResult VureDoduTestSupervisor::Interpret(const ClassFile::Method* method,
                                                   jobject source,
                                                   const std::vector<JVariant>& arguments) {
  // Built while current_ still names the caller, which becomes its parent. Passing `this` makes
  // nested calls share one instruction count and one list of created objects.
  vuredodu::VureDoduInterpreter interpreter(this, method, current_, source, arguments);
  const vuredodu::VureDoduInterpreter* saved = current_;
  current_ = &interpreter;
  MethodCallResult result = interpreter.Execute();
  // The interpreter lives in this stack frame, so current_ must go back to the caller before
  // returning, or the next nested call would be linked to a destroyed parent.
  current_ = saved;
  return result;
}

MethodCallResult VureDoduTestSupervisor::InvokeNested(bool nonvirtual,
                                                      const ConstantPool::MethodRef& method,
                                                      jobject source,
                                                      std::vector<JVariant> arguments) {
  // The choice rests on the class in the method's metadata; the runtime class of `source` is not
  // consulted. `nonvirtual` matters just for the direct path.
  const ClassMetadataReader::Method& callee = method.metadata.value;
  if (const ClassFile::Method* code = FindInterpreted(callee); code != nullptr) {
    ++interpreted_calls;
    return Interpret(code, source, arguments);
  }
  if (IsDirect(callee)) {
    ++direct_calls;
    return CallDirectly(nonvirtual, method, source, arguments);
  }
  // A refusal is an Error with a message, unlike the null receiver in CallDirectly, which becomes
  // a Java exception.
  return MethodCallResult::Error(FormatMessageModel{kTestNestedCallRefused, {}});
}

const ClassFile::Method* VureDoduTestSupervisor::FindInterpreted(
    const ClassMetadataReader::Method& callee) const {
  for (const ClassFile* file : files_) {
    if (file->class_signature().object_signature != callee.class_signature.object_signature) {
      continue;
    }
    const ClassFile::Method* code = file->FindMethod(callee.is_static(), callee.name,
                                                     callee.signature);
    // A file of the right class without this method does not end the search: a later file may have
    // it, and failing that InvokeNested still tries the direct path.
    if (code != nullptr) return code;
  }
  return nullptr;
}

bool VureDoduTestSupervisor::IsDirect(const ClassMetadataReader::Method& callee) const {
  for (const std::string& signature : direct_classes_) {
    // The match is exact, so allowing "Ljava/lang/StringBuilder;" does not allow methods whose
    // metadata names its superclass.
    if (signature == callee.class_signature.object_signature) return true;
  }
  return false;
}

MethodCallResult VureDoduTestSupervisor::CallDirectly(bool nonvirtual,
                                                      const ConstantPool::MethodRef& method,
                                                      jobject source,
                                                      const std::vector<JVariant>& arguments) {
  JNIEnv* env = jni();
  const bool is_static = method.metadata.value.is_static();
  // JNI does not check the receiver for null, so the exception the bytecode would have seen is
  // created here. If creating it throws, that other exception is the result instead.
  if (!is_static && source == nullptr) {
    ExceptionOr<JniLocalRef> exception = jniproxy::NullPointerException()->NewObject();
    if (exception.HasException()) return MethodCallResult::JavaException(exception.GetException());
    return MethodCallResult::JavaException(exception.Release().get());
  }
  // The elements start zeroed and keep the argument order, since JNI takes them by position and
  // without any type information.
  std::vector<jvalue> values(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) TestJniValue(arguments[i], &values[i]);
  const auto cls = static_cast<jclass>(method.owner_cls);
  const jmethodID id = method.method_id;
  const jvalue* args = values.data();
  // One JNI call of the return kind, in the static, non-virtual or virtual form.
  auto call = [&](auto call_static, auto call_nonvirtual, auto call_virtual) {
    // Tested first because a static call has no receiver. The A forms take the arguments as a
    // jvalue array, so one lambda can serve all the return types.
    if (is_static) return (env->*call_static)(cls, id, args);
    // Runs the implementation of `cls` itself, as constructor and super calls need, while the
    // virtual form below dispatches on the class of `source`.
    if (nonvirtual) return (env->*call_nonvirtual)(source, cls, id, args);
    return (env->*call_virtual)(source, id, args);
  };
  JVariant value;
  switch (method.method_signature.return_type.type) {
    case JType::Void:
      call(&JNIEnv::CallStaticVoidMethodA, &JNIEnv::CallNonvirtualVoidMethodA,
           &JNIEnv::CallVoidMethodA);
      break;
    case JType::Boolean:
      value = JVariant::Boolean(call(&JNIEnv::CallStaticBooleanMethodA,
                                     &JNIEnv::CallNonvirtualBooleanMethodA,
                                     &JNIEnv::CallBooleanMethodA));
      break;
    case JType::Byte:
      value = JVariant::Byte(call(&JNIEnv::CallStaticByteMethodA,
                                  &JNIEnv::CallNonvirtualByteMethodA, &JNIEnv::CallByteMethodA));
      break;
    case JType::Char:
      value = JVariant::Char(call(&JNIEnv::CallStaticCharMethodA,
                                  &JNIEnv::CallNonvirtualCharMethodA, &JNIEnv::CallCharMethodA));
      break;
    case JType::Short:
      value = JVariant::Short(call(&JNIEnv::CallStaticShortMethodA,
                                   &JNIEnv::CallNonvirtualShortMethodA,
                                   &JNIEnv::CallShortMethodA));
      break;
    case JType::Int:
      value = JVariant::Int(call(&JNIEnv::CallStaticIntMethodA, &JNIEnv::CallNonvirtualIntMethodA,
                                 &JNIEnv::CallIntMethodA));
      break;
    case JType::Long:
      value = JVariant::Long(call(&JNIEnv::CallStaticLongMethodA,
                                  &JNIEnv::CallNonvirtualLongMethodA, &JNIEnv::CallLongMethodA));
      break;
    case JType::Float:
      value = JVariant::Float(call(&JNIEnv::CallStaticFloatMethodA,
                                   &JNIEnv::CallNonvirtualFloatMethodA,
                                   &JNIEnv::CallFloatMethodA));
      break;
    case JType::Double:
      value = JVariant::Double(call(&JNIEnv::CallStaticDoubleMethodA,
                                    &JNIEnv::CallNonvirtualDoubleMethodA,
                                    &JNIEnv::CallDoubleMethodA));
      break;
    case JType::Object:
      // JNI returns objects as new local references, and the JVariant takes this one over.
      value = JVariant::AttachRef(
          JVariant::ReferenceKind::Local,
          call(&JNIEnv::CallStaticObjectMethodA, &JNIEnv::CallNonvirtualObjectMethodA,
               &JNIEnv::CallObjectMethodA));
      break;
  }
  // Has to come before the value is used, because the return value of a JNI call that threw means
  // nothing. The exception is left pending for the caller.
  if (env->ExceptionCheck()) return MethodCallResult::PendingJniException();
  return MethodCallResult::Success(std::move(value));
}

std::unique_ptr<FormatMessageModel> VureDoduTestSupervisor::IsNextInstructionAllowed() {
  // The count goes up even on refusal: with a budget of 3 the first three questions pass, the
  // fourth is refused and instructions stands at 4.
  if (instructions++ < instruction_budget) return nullptr;
  return TestRefusal(kTestQuotaSpent);
}

void VureDoduTestSupervisor::NewObjectAllocated(jobject object) {
  // A global reference outlives the interpreter's local frame and keeps the object alive, so later
  // store checks can still compare against it.
  created.push_back(JVariant::NewRef(JVariant::ReferenceKind::Global, object));
}

std::unique_ptr<FormatMessageModel> VureDoduTestSupervisor::IsNewArrayAllowed(int32_t length) {
  ++new_array_questions;
  // The limit itself is allowed: at the default, 65536 passes and 65537 is refused.
  return length > max_array_length ? TestRefusal(kTestArrayTooLarge) : nullptr;
}

std::unique_ptr<FormatMessageModel> VureDoduTestSupervisor::IsArrayModifyAllowed(jobject array) {
  ++array_questions;
  return Created(array) ? nullptr : TestRefusal(kTestArrayStoreRefused);
}

std::unique_ptr<FormatMessageModel> VureDoduTestSupervisor::IsFieldModifyAllowed(
    jobject target, const ConstantPool::FieldRef&) {
  ++field_questions;
  // A store without a target instance, as for a static field, is refused without a search.
  return target != nullptr && Created(target) ? nullptr : TestRefusal(kTestFieldStoreRefused);
}

bool VureDoduTestSupervisor::Created(jobject object) const {
  // IsSameObject treats two nulls as the same object, so null is ruled out first.
  if (object == nullptr) return false;
  for (const JVariant& c : created) {
    jobject held = nullptr;
    c.get(&held);
    // Two references to one object can have different handle values, so comparing the pointers
    // would miss matches. The scan is linear in the number of created objects.
    if (jni()->IsSameObject(held, object)) return true;
  }
  return false;
}

}  // namespace zuraradi::zuvo::testing
