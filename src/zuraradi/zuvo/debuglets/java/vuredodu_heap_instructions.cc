// The interpreter's instructions that reach into the Java heap: array loads and stores, array
// length, field reads and writes, object and array creation, throwing, type checks and monitors.
// Every change to the heap is put to the supervisor first, and every object created is reported
// to it.
#include <bit>
#include <memory>
#include <string>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/constant_pool.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_interpreter.h"

namespace zuraradi::zuvo::vuredodu {

namespace {

// Float and double slots hold raw bit patterns, so these four helpers reinterpret bits and never
// convert numbers. For example 1.0f travels as the int 1065353216 (0x3F800000); a plain cast would
// turn it into 1 and lose fractions.
float VdhFloat(int32_t bits) { return std::bit_cast<float>(bits); }
int32_t VdhFloatBits(float value) { return std::bit_cast<int32_t>(value); }
double VdhDouble(int64_t bits) { return std::bit_cast<double>(bits); }
int64_t VdhDoubleBits(double value) { return std::bit_cast<int64_t>(value); }

// An array of primitives has a signature of exactly two characters, such as "[I". Three or more
// after a leading '[' means the elements are references: "[[I" passes, since each element of an
// int[][] is itself an array object.
bool VdhIsObjectArray(const std::string& signature) {
  return signature.size() >= 3 && signature[0] == '[';
}

// A boolean stored into an array element or a field keeps the lowest bit of the int, as the JVM
// does: any other byte value would be a boolean that Java code cannot read back consistently.
jboolean VdhStoredBoolean(int32_t value) { return static_cast<jboolean>(value & 1); }

}  // namespace

// Pops the index, then the array, and pushes the element. The array's runtime signature must match
// the opcode before any JNI call, because the region functions do not check the array type and a
// wrong static_cast would be undefined behaviour. Opcodes 46 to 52 have their own case and
// everything else is treated as a short load, so callers must pass array load opcodes only.
void VureDoduInterpreter::ArrayLoad(uint8_t opcode) {
  const int32_t index = stack_.PopStack(Slot::Type::Int);
  jobject array = stack_.PopStackObjectNonNull();
  if (failed()) {
    // The array may be non-null although popping the index failed, so its local reference has to
    // be released on this path too.
    if (array != nullptr) jni()->DeleteLocalRef(array);
    return;
  }
  JNIEnv* env = jni();
  const std::string signature = GetObjectClassSignature(array);
  // A mismatch reports and then breaks out of its case instead of returning, so that the release
  // of the array at the end still runs. Nothing is pushed in that case.
  auto mismatch = [&](const char* format) { Report(format, {signature}); };
  switch (opcode) {
    case 46: {
      if (signature != "[I") {
        mismatch("$0 is not an int array");
        break;
      }
      jint v = 0;
      // No explicit bounds check is needed: a one-element region at a bad index leaves an
      // ArrayIndexOutOfBoundsException pending. CheckJavaException then returns false and the
      // untouched zero in v is not pushed.
      env->GetIntArrayRegion(static_cast<jintArray>(array), index, 1, &v);
      if (CheckJavaException()) stack_.PushStack(Slot::Type::Int, v);
      break;
    }
    case 47: {
      if (signature != "[J") {
        mismatch("$0 is not a long array");
        break;
      }
      jlong v = 0;
      env->GetLongArrayRegion(static_cast<jlongArray>(array), index, 1, &v);
      // Longs and doubles go through the two-slot calls PushStack2 and PopStack2; mixing these
      // with the single-slot calls would put the operand stack out of step with the bytecode.
      if (CheckJavaException()) stack_.PushStack2(Slot::Type::Long, v);
      break;
    }
    case 48: {
      if (signature != "[F") {
        mismatch("$0 is not a float array");
        break;
      }
      jfloat v = 0;
      env->GetFloatArrayRegion(static_cast<jfloatArray>(array), index, 1, &v);
      if (CheckJavaException()) stack_.PushStack(Slot::Type::Float, VdhFloatBits(v));
      break;
    }
    case 49: {
      if (signature != "[D") {
        mismatch("$0 is not a double array");
        break;
      }
      jdouble v = 0;
      env->GetDoubleArrayRegion(static_cast<jdoubleArray>(array), index, 1, &v);
      if (CheckJavaException()) stack_.PushStack2(Slot::Type::Double, VdhDoubleBits(v));
      break;
    }
    case 50: {
      if (!VdhIsObjectArray(signature)) {
        mismatch("$0 is not an object array");
        break;
      }
      jobject element = env->GetObjectArrayElement(static_cast<jobjectArray>(array), index);
      // A null element is a valid value and is pushed as such. The local reference is dropped
      // straight after the push, so this code depends on the stack not needing that reference any
      // more.
      if (CheckJavaException()) stack_.PushStackObject(element);
      if (element != nullptr) env->DeleteLocalRef(element);
      break;
    }
    case 51: {
      // The JVM has a single load opcode for boolean and byte arrays, so the signature decides
      // which JNI function fits. A byte is sign-extended when widened to int: 0xFF is pushed as
      // -1.
      if (signature == "[Z") {
        jboolean v = 0;
        env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), index, 1, &v);
        if (CheckJavaException()) stack_.PushStack(Slot::Type::Int, v);
      } else if (signature == "[B") {
        jbyte v = 0;
        env->GetByteArrayRegion(static_cast<jbyteArray>(array), index, 1, &v);
        if (CheckJavaException()) stack_.PushStack(Slot::Type::Int, v);
      } else {
        mismatch("$0 is not a boolean or byte array");
      }
      break;
    }
    case 52: {
      if (signature != "[C") {
        mismatch("$0 is not a char array");
        break;
      }
      jchar v = 0;
      env->GetCharArrayRegion(static_cast<jcharArray>(array), index, 1, &v);
      // A char is unsigned, so widening fills with zeros: 0xFFFF is pushed as 65535, whereas the
      // same bits in a short array give -1.
      if (CheckJavaException()) stack_.PushStack(Slot::Type::Int, v);
      break;
    }
    default: {
      if (signature != "[S") {
        mismatch("$0 is not a short array");
        break;
      }
      jshort v = 0;
      env->GetShortArrayRegion(static_cast<jshortArray>(array), index, 1, &v);
      if (CheckJavaException()) stack_.PushStack(Slot::Type::Int, v);
      break;
    }
  }
  env->DeleteLocalRef(array);
}

// A null answer from the supervisor means the change is allowed. Otherwise its message becomes the
// result of the interpreter and false comes back, so the caller must leave the heap untouched and
// only release its references.
bool VureDoduInterpreter::CheckArrayModifyAllowed(jobject array) {
  std::unique_ptr<FormatMessageModel> refusal = supervisor_->IsArrayModifyAllowed(array);
  if (refusal == nullptr) return true;
  SetResult(MethodCallResult::Error(std::move(*refusal)));
  return false;
}

// Both callers raise NegativeArraySizeException for a negative count first, so the supervisor sees
// lengths of zero or more. They ask before allocating, which lets a huge length be refused before
// it costs memory.
bool VureDoduInterpreter::CheckNewArrayAllowed(int32_t length) {
  std::unique_ptr<FormatMessageModel> refusal = supervisor_->IsNewArrayAllowed(length);
  if (refusal == nullptr) return true;
  SetResult(MethodCallResult::Error(std::move(*refusal)));
  return false;
}

// Has to be asked after the target is popped and before the JNI setter runs, since the answer may
// depend on the particular object as well as on the field.
bool VureDoduInterpreter::CheckFieldModifyAllowed(jobject target,
                                                  const ConstantPool::FieldRef& field) {
  std::unique_ptr<FormatMessageModel> refusal = supervisor_->IsFieldModifyAllowed(target, field);
  if (refusal == nullptr) return true;
  SetResult(MethodCallResult::Error(std::move(*refusal)));
  return false;
}

// Pops the array of a primitive store, asks the supervisor and compares the exact signature. A
// null return means the reference is already released. After a signature mismatch the array is
// still returned, with the failure reported, so callers must test failed() as well before writing
// and must release the array in either case.
jobject VureDoduInterpreter::PopModifiablePrimitiveArray(const char* expected) {
  jobject array = stack_.PopStackObjectNonNull();
  if (failed() || !CheckArrayModifyAllowed(array)) {
    if (array != nullptr) jni()->DeleteLocalRef(array);
    return nullptr;
  }
  const std::string signature = GetObjectClassSignature(array);
  if (signature != expected) Report("$0 is not a primitive array $1", {signature, expected});
  return array;
}

// Operands come off in reverse order of pushing: value, index, array. The array is declared
// outside the switch so that the shared end of the method can release it whichever case ran. As
// with loads, the default case takes the short opcode.
void VureDoduInterpreter::ArrayStore(uint8_t opcode) {
  JNIEnv* env = jni();
  jobject array = nullptr;
  switch (opcode) {
    case 79: {
      const jint v = stack_.PopStack(Slot::Type::Int);
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = PopModifiablePrimitiveArray("[I");
      if (array != nullptr && !failed()) {
        env->SetIntArrayRegion(static_cast<jintArray>(array), index, 1, &v);
      }
      break;
    }
    case 80: {
      const jlong v = stack_.PopStack2(Slot::Type::Long);
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = PopModifiablePrimitiveArray("[J");
      if (array != nullptr && !failed()) {
        env->SetLongArrayRegion(static_cast<jlongArray>(array), index, 1, &v);
      }
      break;
    }
    case 81: {
      const jfloat v = VdhFloat(stack_.PopStack(Slot::Type::Float));
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = PopModifiablePrimitiveArray("[F");
      if (array != nullptr && !failed()) {
        env->SetFloatArrayRegion(static_cast<jfloatArray>(array), index, 1, &v);
      }
      break;
    }
    case 82: {
      const jdouble v = VdhDouble(stack_.PopStack2(Slot::Type::Double));
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = PopModifiablePrimitiveArray("[D");
      if (array != nullptr && !failed()) {
        env->SetDoubleArrayRegion(static_cast<jdoubleArray>(array), index, 1, &v);
      }
      break;
    }
    case 83: {
      jobject value = stack_.PopStackObject();
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = stack_.PopStackObjectNonNull();
      // The null and failure test must come before the supervisor is asked, and the supervisor
      // before the type test. The value is released inside this case because the shared ending
      // knows only about the array.
      if (!failed() && CheckArrayModifyAllowed(array)) {
        const std::string signature = GetObjectClassSignature(array);
        if (!VdhIsObjectArray(signature)) {
          Report("$0 is not an object array", {signature});
        } else {
          // JNI checks the element itself: a value that does not fit the array's component type
          // leaves an ArrayStoreException pending, which the check after the switch picks up. A
          // null value is legal.
          env->SetObjectArrayElement(static_cast<jobjectArray>(array), index, value);
        }
      }
      if (value != nullptr) env->DeleteLocalRef(value);
      break;
    }
    case 84: {
      const jint v = stack_.PopStack(Slot::Type::Int);
      const jint index = stack_.PopStack(Slot::Type::Int);
      // PopModifiablePrimitiveArray accepts one signature only, while this opcode serves both
      // boolean and byte arrays, so its steps are repeated here with two accepted signatures.
      array = stack_.PopStackObjectNonNull();
      if (!failed() && CheckArrayModifyAllowed(array)) {
        const std::string signature = GetObjectClassSignature(array);
        if (signature == "[Z") {
          const jboolean b = VdhStoredBoolean(v);
          env->SetBooleanArrayRegion(static_cast<jbooleanArray>(array), index, 1, &b);
        } else if (signature == "[B") {
          // Narrowing keeps the low eight bits, as the JVM does: 200 is stored as -56. The char
          // and short cases below do the same with sixteen bits, so -1 becomes the char 65535 and
          // 40000 the short -25536.
          const jbyte b = static_cast<jbyte>(v);
          env->SetByteArrayRegion(static_cast<jbyteArray>(array), index, 1, &b);
        } else {
          Report("$0 is not a boolean or byte array", {signature});
        }
      }
      break;
    }
    case 85: {
      const jchar v = static_cast<jchar>(stack_.PopStack(Slot::Type::Int));
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = PopModifiablePrimitiveArray("[C");
      if (array != nullptr && !failed()) {
        env->SetCharArrayRegion(static_cast<jcharArray>(array), index, 1, &v);
      }
      break;
    }
    default: {
      const jshort v = static_cast<jshort>(stack_.PopStack(Slot::Type::Int));
      const jint index = stack_.PopStack(Slot::Type::Int);
      array = PopModifiablePrimitiveArray("[S");
      if (array != nullptr && !failed()) {
        env->SetShortArrayRegion(static_cast<jshortArray>(array), index, 1, &v);
      }
      break;
    }
  }
  // One check serves all the store opcodes, since a bad index or an unsuitable element shows up
  // only as a pending Java exception. It is skipped when a failure is already recorded, because
  // then no store was attempted.
  if (!failed()) CheckJavaException();
  if (array != nullptr) env->DeleteLocalRef(array);
}

void VureDoduInterpreter::ArrayLength() {
  jobject array = stack_.PopStackObjectNonNull();
  if (array == nullptr) return;
  const std::string signature = GetObjectClassSignature(array);
  // GetArrayLength is undefined for anything but an array, so the signature is tested first.
  // Arrays of primitives and of references are both accepted here.
  if (IsArrayObjectSignature(signature)) {
    stack_.PushStack(Slot::Type::Int, jni()->GetArrayLength(static_cast<jarray>(array)));
  } else {
    Report("$0 is not an array type", {signature});
  }
  jni()->DeleteLocalRef(array);
}

// Gate for every field operation: it must return true before a field ID or the owner class is
// used. It separates a field that was not resolved, reported as its owner class not being loaded,
// from one that exists but is of the other kind, where the wanted ID is null.
bool VureDoduInterpreter::CheckFieldFound(const ConstantPool::FieldRef& field, bool is_static) {
  const std::string signature = field.owner != nullptr && field.owner->type != nullptr
                                    ? field.owner->type->GetSignature()
                                    : std::string();
  if (!field.is_found) {
    SetResult(MethodCallResult::Error(
        FormatMessageModel{ClassNotLoaded, {TypeNameFromJObjectSignature(signature), signature}}));
    return false;
  }
  // The code names a field of the other kind only: code the JVM would not have verified.
  if ((is_static ? field.static_field_id : field.instance_field_id) == nullptr) {
    Report(is_static ? "field $0 of $1 is not static" : "field $0 of $1 is static",
           {field.field_name, TypeNameFromJObjectSignature(signature)});
    return false;
  }
  return true;
}

void VureDoduInterpreter::PushFieldValue(jobject target, const ConstantPool::FieldRef& field) {
  // A null target reads the static field of the owner class.
  JNIEnv* env = jni();
  jclass owner = static_cast<jclass>(field.owner_cls);
  // The null target selects both the ID and the JNI call family, so the caller must have run
  // CheckFieldFound for the same kind. Passing a null instance by mistake would silently turn into
  // a static read.
  const jfieldID id = target == nullptr ? field.static_field_id : field.instance_field_id;
  // A field without a type is mapped to Void, which ends in a report below instead of a null
  // dereference.
  const JType type = field.field_type == nullptr ? JType::Void : field.field_type->GetType();
  switch (type) {
    // Boolean, byte, char, short and int all occupy an Int slot, as on the JVM operand stack. The
    // widening follows the JNI type, so a byte field of -1 is pushed as -1 and a char field of
    // 65535 stays 65535.
    case JType::Boolean:
      stack_.PushStack(Slot::Type::Int, target == nullptr ? env->GetStaticBooleanField(owner, id)
                                                          : env->GetBooleanField(target, id));
      return;
    case JType::Byte:
      stack_.PushStack(Slot::Type::Int, target == nullptr ? env->GetStaticByteField(owner, id)
                                                          : env->GetByteField(target, id));
      return;
    case JType::Char:
      stack_.PushStack(Slot::Type::Int, target == nullptr ? env->GetStaticCharField(owner, id)
                                                          : env->GetCharField(target, id));
      return;
    case JType::Short:
      stack_.PushStack(Slot::Type::Int, target == nullptr ? env->GetStaticShortField(owner, id)
                                                          : env->GetShortField(target, id));
      return;
    case JType::Int:
      stack_.PushStack(Slot::Type::Int, target == nullptr ? env->GetStaticIntField(owner, id)
                                                          : env->GetIntField(target, id));
      return;
    case JType::Long:
      stack_.PushStack2(Slot::Type::Long, target == nullptr ? env->GetStaticLongField(owner, id)
                                                            : env->GetLongField(target, id));
      return;
    case JType::Float:
      stack_.PushStack(Slot::Type::Float,
                       VdhFloatBits(target == nullptr ? env->GetStaticFloatField(owner, id)
                                                      : env->GetFloatField(target, id)));
      return;
    case JType::Double:
      stack_.PushStack2(Slot::Type::Double,
                        VdhDoubleBits(target == nullptr ? env->GetStaticDoubleField(owner, id)
                                                        : env->GetDoubleField(target, id)));
      return;
    case JType::Object: {
      jobject value = target == nullptr ? env->GetStaticObjectField(owner, id)
                                        : env->GetObjectField(target, id);
      stack_.PushStackObject(value);
      if (value != nullptr) env->DeleteLocalRef(value);
      return;
    }
    case JType::Void:
      Report("void field type unexpected");
      return;
  }
  // Reached only when the type holds a value outside the listed cases, since each of them returns.
  Report("bad type $0", {std::to_string(static_cast<int>(type))});
}

void VureDoduInterpreter::GetStaticFieldOperation(const ConstantPool::FieldRef& field) {
  if (!CheckFieldFound(field, true)) return;
  PushFieldValue(nullptr, field);
}

void VureDoduInterpreter::GetInstanceFieldOperation(const ConstantPool::FieldRef& field) {
  if (!CheckFieldFound(field, false)) return;
  // The target is checked against the class that owns the field, because JNI does not verify that
  // an instance field ID belongs to the object it is given.
  jobject target = stack_.PopStackObjectInstanceOf(static_cast<jclass>(field.owner_cls));
  if (!failed() && target != nullptr) PushFieldValue(target, field);
  if (target != nullptr) jni()->DeleteLocalRef(target);
}

// The new value lies above the target on the stack, so each case pops the value first and then
// calls pop_target, which also asks the supervisor. Only a non-null target may be written to.
void VureDoduInterpreter::SetInstanceFieldOperation(const ConstantPool::FieldRef& field) {
  if (!CheckFieldFound(field, false)) return;
  JNIEnv* env = jni();
  const JType type = field.field_type == nullptr ? JType::Void : field.field_type->GetType();
  const jfieldID id = field.instance_field_id;
  jclass owner = static_cast<jclass>(field.owner_cls);
  // Returns null after any failure or refusal, with the reference already released, so callers
  // need a single null test. Testing failed() first keeps the supervisor from being asked about a
  // write that will not happen.
  auto pop_target = [&]() -> jobject {
    jobject target = stack_.PopStackObjectInstanceOf(owner);
    if (target != nullptr && (failed() || !CheckFieldModifyAllowed(target, field))) {
      env->DeleteLocalRef(target);
      return nullptr;
    }
    return failed() ? nullptr : target;
  };
  switch (type) {
    case JType::Boolean: case JType::Byte: case JType::Char: case JType::Short:
    case JType::Int: {
      const int32_t v = stack_.PopStack(Slot::Type::Int);
      jobject target = pop_target();
      if (target == nullptr) return;
      // Each narrow type drops the upper bits of the int: storing 300 into a byte field leaves 44,
      // and storing 2 into a boolean field leaves false, because only the lowest bit counts.
      if (type == JType::Boolean) env->SetBooleanField(target, id, VdhStoredBoolean(v));
      if (type == JType::Byte) env->SetByteField(target, id, static_cast<jbyte>(v));
      if (type == JType::Char) env->SetCharField(target, id, static_cast<jchar>(v));
      if (type == JType::Short) env->SetShortField(target, id, static_cast<jshort>(v));
      if (type == JType::Int) env->SetIntField(target, id, v);
      env->DeleteLocalRef(target);
      return;
    }
    case JType::Float: {
      const jfloat v = VdhFloat(stack_.PopStack(Slot::Type::Float));
      jobject target = pop_target();
      if (target == nullptr) return;
      env->SetFloatField(target, id, v);
      env->DeleteLocalRef(target);
      return;
    }
    case JType::Long: case JType::Double: {
      const int64_t v =
          stack_.PopStack2(type == JType::Long ? Slot::Type::Long : Slot::Type::Double);
      jobject target = pop_target();
      if (target == nullptr) return;
      if (type == JType::Long) {
        env->SetLongField(target, id, v);
      } else {
        env->SetDoubleField(target, id, VdhDouble(v));
      }
      env->DeleteLocalRef(target);
      return;
    }
    case JType::Object: {
      jobject value = stack_.PopStackObject();
      // Null fits every reference type, so it skips the type check. Using field_type without a
      // null test is sound here, because a missing type was mapped to Void and cannot reach this
      // case.
      if (value != nullptr && !failed()) {
        jclass field_class = field.field_type->FindClass();
        if (field_class == nullptr) {
          // The field's type is not prepared, yet a value of exactly that type is safe to store:
          // an array of a class that is loaded but not linked is made before any of its elements
          // (Throwable's constructor stores its empty StackTraceElement[] in every program that
          // has not taken a stack trace yet).
          if (GetObjectClassSignature(value) != field.field_type->GetSignature()) {
            Report("Field class not found: $0", {field.field_type->GetSignature()});
            env->DeleteLocalRef(value);
            return;
          }
        } else if (!env->IsInstanceOf(value, field_class)) {
          Report("new value ($0) is not an instance of $1",
                 {TypeNameFromSignature(JSignature{JType::Object, GetObjectClassSignature(value)}),
                  TypeNameFromSignature(
                      JSignature{JType::Object, GetClassSignature(field_class)})});
          env->DeleteLocalRef(value);
          return;
        }
      }
      // The target is popped only once the value has passed its type check. If it comes back null,
      // the value still has to be released below.
      jobject target = pop_target();
      if (target != nullptr) {
        env->SetObjectField(target, id, value);
        env->DeleteLocalRef(target);
      }
      if (value != nullptr) env->DeleteLocalRef(value);
      return;
    }
    case JType::Void:
      Report("void field type unexpected");
      return;
  }
  Report("bad type $0", {std::to_string(static_cast<int>(type))});
}

// Creates the bare object for the new bytecode. A class that cannot be loaded or is not
// initialised ends the operation with nothing allocated or pushed.
void VureDoduInterpreter::NewObjectOperation(const ConstantPool::ClassRef& cls_ref) {
  jclass cls = LoadClass(cls_ref.type.get());
  if (cls == nullptr) return;
  // Allocating an instance of a class not yet initialised would run its static initialiser
  // outside the supervisor's sight.
  if (!IsClassInitialized(cls)) {
    const std::string& signature = cls_ref.type->GetSignature();
    SetResult(MethodCallResult::Error(FormatMessageModel{
        ClassNotLoaded,
        {TypeNameFromSignature(JSignature{JType::Object, signature}), signature}}));
    return;
  }
  // AllocObject runs no constructor, which matches the bytecode: the constructor is invoked by a
  // separate later instruction, and until then the fields hold their default values.
  jobject object = jni()->AllocObject(cls);
  if (!CheckJavaException()) return;
  // The supervisor hears of the object before it reaches the stack, so no later instruction can
  // use an object that was not reported.
  supervisor_->NewObjectAllocated(object);
  stack_.PushStackObject(object);
  jni()->DeleteLocalRef(object);
}

void VureDoduInterpreter::NewArrayOperation(int32_t type_code) {
  const int32_t count = stack_.PopStack(Slot::Type::Int);
  if (failed()) return;
  // A negative count is an error of the Java program, so it is raised as a Java exception and not
  // reported as an internal error. Zero is valid and gives an empty array.
  if (count < 0) {
    RaiseException(jniproxy::NegativeArraySizeException());
    return;
  }
  if (!CheckNewArrayAllowed(count)) return;
  JNIEnv* env = jni();
  jarray array = nullptr;
  // These are the element type codes defined for the JVM's newarray instruction, 4 to 11; any
  // other code is reported before anything is allocated.
  switch (type_code) {
    case 4: array = env->NewBooleanArray(count); break;
    case 5: array = env->NewCharArray(count); break;
    case 6: array = env->NewFloatArray(count); break;
    case 7: array = env->NewDoubleArray(count); break;
    case 8: array = env->NewByteArray(count); break;
    case 9: array = env->NewShortArray(count); break;
    case 10: array = env->NewIntArray(count); break;
    case 11: array = env->NewLongArray(count); break;
    default:
      Report("invalid primitive array type $0", {std::to_string(type_code)});
      return;
  }
  if (array == nullptr) {
    // Nothing may stay pending once the error leaves the interpreter.
    CheckJavaException();
    Report("failed to allocate primitive array, type = $0, length = $1",
           {std::to_string(type_code), std::to_string(count)});
    return;
  }
  supervisor_->NewObjectAllocated(array);
  stack_.PushStackObject(array);
  env->DeleteLocalRef(array);
}

// The class reference names the component, not the array: for new String[5] it is String, and the
// result has five null elements. The supervisor judges the length before the component class is
// loaded.
void VureDoduInterpreter::NewObjectArrayOperation(const ConstantPool::ClassRef& component) {
  const int32_t count = stack_.PopStack(Slot::Type::Int);
  if (failed()) return;
  if (count < 0) {
    RaiseException(jniproxy::NegativeArraySizeException());
    return;
  }
  if (!CheckNewArrayAllowed(count)) return;
  jclass cls = LoadClass(component.type.get());
  if (cls == nullptr) return;
  jobjectArray array = jni()->NewObjectArray(count, cls, nullptr);
  // A failed allocation normally leaves an exception pending and ends here; the null test below
  // covers a null array without one.
  if (!CheckJavaException()) return;
  if (array == nullptr) {
    Report("failed to allocate new object array, length = $0", {std::to_string(count)});
    return;
  }
  supervisor_->NewObjectAllocated(array);
  stack_.PushStackObject(array);
  jni()->DeleteLocalRef(array);
}

// The two instructions treat null differently: a cast of null succeeds and leaves it on the stack,
// while instanceof gives 0. Neither needs the class for that, so a null value never causes it to
// be loaded.
void VureDoduInterpreter::TypeCheckOperation(uint8_t opcode,
                                             const ConstantPool::ClassRef& cls_ref) {
  if (opcode == 192) {  // checkcast leaves the value on the stack
    jobject value = stack_.PeekStackObject();
    if (value == nullptr || failed()) return;
    jclass cls = LoadClass(cls_ref.type.get());
    if (cls != nullptr && !jni()->IsInstanceOf(value, cls)) {
      RaiseException(jniproxy::ClassCastException());
    }
    return;
  }
  jobject value = stack_.PopStackObject();
  if (failed()) return;
  if (value == nullptr) {
    stack_.PushStack(Slot::Type::Int, 0);
    return;
  }
  jclass cls = LoadClass(cls_ref.type.get());
  // When the class cannot be loaded no answer is pushed, but the popped value is still released.
  if (cls != nullptr) stack_.PushStack(Slot::Type::Int, jni()->IsInstanceOf(value, cls) ? 1 : 0);
  jni()->DeleteLocalRef(value);
}

}  // namespace zuraradi::zuvo::vuredodu
