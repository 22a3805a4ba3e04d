/*
 * Runs one Java method through the JNI functions that take their arguments as a jvalue array. Bind
 * holds the class, parses the signature and looks up the method ID; Call turns the variants into
 * jvalues, picks a call family and then checks for a Java exception. The three family helpers
 * switch on the return type that Bind parsed, since JNI has a separate function for each one. Bind
 * must therefore have returned true before Call is used.
 */
#include "zuraradi/zuvo/debuglets/java/jni_method_caller.h"

#include <string>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

// The JNI argument of one variant: its primitive, or its object reference (void passes zero).
jvalue JmcArgumentValue(const JVariant& argument) {
  // Zero-initialised, so the Void case, which writes nothing, still yields a defined value. The
  // other cases write the union member that JNI reads for that type: an Int variant of 1 fills
  // value.i.
  jvalue value{};
  switch (argument.type()) {
    case JType::Boolean: argument.get(&value.z); break;
    case JType::Byte: argument.get(&value.b); break;
    case JType::Char: argument.get(&value.c); break;
    case JType::Short: argument.get(&value.s); break;
    case JType::Int: argument.get(&value.i); break;
    case JType::Long: argument.get(&value.j); break;
    case JType::Float: argument.get(&value.f); break;
    case JType::Double: argument.get(&value.d); break;
    case JType::Object: argument.get(&value.l); break;
    case JType::Void: break;
  }
  return value;
}

}  // namespace

bool JniMethodCaller::Bind(jclass cls, const ClassMetadataReader::Method& metadata) {
  // The class is held before the lookup because a method ID stays valid only while its class is
  // loaded.
  if (!cls_.Assign(cls)) return false;
  metadata_ = metadata;
  // Parsed for its return type, which later selects the JNI function. This comes before the
  // lookup, so a malformed signature such as "(I" is reported as a parse failure and not as a
  // missing method.
  if (!ParseJMethodSignature(metadata_.signature, &signature_)) {
    LOG(ERROR) << "Failed to parse method signature";
    return false;
  }
  // JNI looks up static and instance methods separately, and asking for the wrong kind finds
  // nothing. Bind clears no exception itself, so it relies on these lookups to leave none pending.
  method_ = metadata_.is_static() ? cls_.GetStaticMethod(metadata_.name, metadata_.signature)
                                  : cls_.GetInstanceMethod(metadata_.name, metadata_.signature);
  if (method_ == nullptr) {
    LOG(ERROR) << "Method " << metadata_.name
               << " not found, class: " << metadata_.class_signature.object_signature
               << ", signature: " << metadata_.signature;
    return false;
  }
  return true;
}

MethodCallResult JniMethodCaller::Call(bool nonvirtual, jobject source,
                                       const std::vector<JVariant>& arguments) {
  // Must live until the call returns, because the array pointer below points into it.
  std::vector<jvalue> values;
  values.reserve(arguments.size());
  // An object argument contributes just its raw reference, so the caller's variants must keep
  // their references alive during the call.
  for (const JVariant& argument : arguments) values.push_back(JmcArgumentValue(argument));
  // The array carries no length: JNI reads one entry for each parameter in the method's signature.
  // The caller must supply matching arguments in that order; for a method without parameters null
  // is enough.
  const jvalue* array = values.empty() ? nullptr : values.data();

  JVariant returned;
  // Tested before the nonvirtual flag, so a static method bound here ignores that flag as well as
  // the source.
  if (metadata_.is_static()) {
    returned = CallStatic(array);
  } else if (nonvirtual) {
    returned = CallNonVirtual(source, array);
  } else {
    returned = CallVirtual(source, array);
  }
  // Checked straight after the call, since most JNI functions must not be called while an
  // exception is pending.
  if (jni()->ExceptionCheck()) {
    // Whatever the call returned is meaningless; a local reference is released with the variant.
    return MethodCallResult::PendingJniException();
  }
  return MethodCallResult::Success(std::move(returned));
}

JVariant JniMethodCaller::CallStatic(const jvalue* arguments) {
  JNIEnv* env = jni();
  jclass cls = cls_.get();
  switch (signature_.return_type.type) {
    case JType::Void: env->CallStaticVoidMethodA(cls, method_, arguments); return JVariant();
    case JType::Boolean:
      return JVariant::Boolean(env->CallStaticBooleanMethodA(cls, method_, arguments));
    case JType::Byte: return JVariant::Byte(env->CallStaticByteMethodA(cls, method_, arguments));
    case JType::Char: return JVariant::Char(env->CallStaticCharMethodA(cls, method_, arguments));
    case JType::Short: return JVariant::Short(env->CallStaticShortMethodA(cls, method_, arguments));
    case JType::Int: return JVariant::Int(env->CallStaticIntMethodA(cls, method_, arguments));
    case JType::Long: return JVariant::Long(env->CallStaticLongMethodA(cls, method_, arguments));
    case JType::Float: return JVariant::Float(env->CallStaticFloatMethodA(cls, method_, arguments));
    case JType::Double:
      return JVariant::Double(env->CallStaticDoubleMethodA(cls, method_, arguments));
    case JType::Object:
      // The variant takes over the local reference that JNI returned, so it needs no separate
      // delete here.
      return JVariant::AttachRef(JVariant::ReferenceKind::Local,
                                 env->CallStaticObjectMethodA(cls, method_, arguments));
  }
  return JVariant();
}

// Runs the method exactly as the bound class defines it, even if the source's own class overrides
// it. That is why JNI needs the class here as well as the method ID; the source must be an
// instance of that class.
JVariant JniMethodCaller::CallNonVirtual(jobject source, const jvalue* arguments) {
  JNIEnv* env = jni();
  jclass cls = cls_.get();
  switch (signature_.return_type.type) {
    case JType::Void:
      env->CallNonvirtualVoidMethodA(source, cls, method_, arguments);
      return JVariant();
    case JType::Boolean:
      return JVariant::Boolean(env->CallNonvirtualBooleanMethodA(source, cls, method_, arguments));
    case JType::Byte:
      return JVariant::Byte(env->CallNonvirtualByteMethodA(source, cls, method_, arguments));
    case JType::Char:
      return JVariant::Char(env->CallNonvirtualCharMethodA(source, cls, method_, arguments));
    case JType::Short:
      return JVariant::Short(env->CallNonvirtualShortMethodA(source, cls, method_, arguments));
    case JType::Int:
      return JVariant::Int(env->CallNonvirtualIntMethodA(source, cls, method_, arguments));
    case JType::Long:
      return JVariant::Long(env->CallNonvirtualLongMethodA(source, cls, method_, arguments));
    case JType::Float:
      return JVariant::Float(env->CallNonvirtualFloatMethodA(source, cls, method_, arguments));
    case JType::Double:
      return JVariant::Double(env->CallNonvirtualDoubleMethodA(source, cls, method_, arguments));
    case JType::Object:
      return JVariant::AttachRef(JVariant::ReferenceKind::Local,
                                 env->CallNonvirtualObjectMethodA(source, cls, method_, arguments));
  }
  return JVariant();
}

// Passes no class: the JVM picks the implementation from the source's runtime class, so a method
// ID taken from a base class can run a subclass's override.
JVariant JniMethodCaller::CallVirtual(jobject source, const jvalue* arguments) {
  JNIEnv* env = jni();
  switch (signature_.return_type.type) {
    case JType::Void: env->CallVoidMethodA(source, method_, arguments); return JVariant();
    case JType::Boolean:
      return JVariant::Boolean(env->CallBooleanMethodA(source, method_, arguments));
    case JType::Byte: return JVariant::Byte(env->CallByteMethodA(source, method_, arguments));
    case JType::Char: return JVariant::Char(env->CallCharMethodA(source, method_, arguments));
    case JType::Short: return JVariant::Short(env->CallShortMethodA(source, method_, arguments));
    case JType::Int: return JVariant::Int(env->CallIntMethodA(source, method_, arguments));
    case JType::Long: return JVariant::Long(env->CallLongMethodA(source, method_, arguments));
    case JType::Float: return JVariant::Float(env->CallFloatMethodA(source, method_, arguments));
    case JType::Double: return JVariant::Double(env->CallDoubleMethodA(source, method_, arguments));
    case JType::Object:
      return JVariant::AttachRef(JVariant::ReferenceKind::Local,
                                 env->CallObjectMethodA(source, method_, arguments));
  }
  return JVariant();
}

}  // namespace zuraradi::zuvo
