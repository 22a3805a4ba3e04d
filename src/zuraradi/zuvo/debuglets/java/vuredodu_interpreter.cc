#include "zuraradi/zuvo/debuglets/java/vuredodu_interpreter.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo::vuredodu {

namespace {

// Room in the invocation's JNI local frame beyond the stack and the locals.
constexpr int kVdiExtraLocalRefs = 32;
constexpr int32_t kVdiNativeFlag = 0x0100;
constexpr int32_t kVdiStaticFlag = 0x0008;
constexpr uint8_t kVdiInvokeVirtual = 182;
constexpr uint8_t kVdiInvokeSpecial = 183;
constexpr uint8_t kVdiInvokeStatic = 184;
constexpr uint8_t kVdiInvokeInterface = 185;

float VdiFloat(int32_t bits) { return std::bit_cast<float>(bits); }
int32_t VdiFloatBits(float value) { return std::bit_cast<int32_t>(value); }
double VdiDouble(int64_t bits) { return std::bit_cast<double>(bits); }
int64_t VdiDoubleBits(double value) { return std::bit_cast<int64_t>(value); }

// Java's narrowing of a floating-point value to an integer type: NaN gives 0, values out of
// range give the nearest bound, the rest truncate toward zero.
template <typename T, typename F>
T VdiFloatToInteger(F value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<F>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (value >= static_cast<F>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

template <typename F>
int32_t VdiCompareFloating(F value1, F value2, int32_t nan_result) {
  if (std::isnan(value1) || std::isnan(value2)) return nan_result;
  if (value1 > value2) return 1;
  if (value1 < value2) return -1;
  return 0;
}

int32_t VdiAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A switch's target: its own offset plus a jump offset read from the code. Hand-made code may
// jump past the int range; the sum wraps, and the offset reached fails to read.
int32_t VdiSwitchTarget(int32_t offset, int32_t jump) { return VdiAdd(offset, jump); }

}  // namespace

VureDoduInterpreter::VureDoduInterpreter(Supervisor* supervisor, const ClassFile::Method* method,
                                         const VureDoduInterpreter* parent, jobject source,
                                         const std::vector<JVariant>& arguments)
    : supervisor_(supervisor),
      method_(method),
      diag_state_(this, parent),
      source_(source),
      arguments_(&arguments),
      stack_(this, [this] { RaiseNullPointerException(); }, method->max_stack()),
      locals_(this, method->max_locals()) {}

MethodCallResult VureDoduInterpreter::Execute() {
  if ((method_->access_flags() & kVdiNativeFlag) != 0) {
    return MethodCallResult::Error(FormatMessageModel{NativeMethodNotSafe, {method_name()}});
  }
  JNIEnv* env = jni();
  const int capacity = method_->max_stack() + method_->max_locals() + kVdiExtraLocalRefs;
  if (env->PushLocalFrame(capacity) != 0) {
    env->ExceptionClear();
    const VureDoduSourceSite site = VureDoduSourceSite::Current();
    return BuildVureDoduInternalError(this, site.file_name(), site.line(),
                                      "no space for $0 local variables",
                                      {std::to_string(capacity)});
  }
  result_.reset();
  steps_ = method_->GetSteps();
  code_size_ = steps_ == nullptr ? 0 : method_->code().size();
  InitializeLocals();
  if (result_ == nullptr) {
    ip_ = 0;
    while (CheckNextInstructionAllowed()) {
      const int32_t next = ExecuteSingleInstruction();
      if (result_ == nullptr) {
        ip_ = next;
        continue;
      }
      if (!DispatchExceptionHandler()) break;
    }
  }
  env->PopLocalFrame(nullptr);
  if (result_ == nullptr) {
    const VureDoduSourceSite site = VureDoduSourceSite::Current();
    return BuildVureDoduInternalError(this, site.file_name(), site.line(),
                                      "no result", {});
  }
  MethodCallResult result = std::move(*result_);
  result_.reset();
  return result;
}

int VureDoduInterpreter::GetStackDepth() const {
  int depth = 1;
  for (const VureDoduInterpreter* p = diag_state_.parent; p != nullptr; p = p->diag_state_.parent) {
    ++depth;
  }
  return depth;
}

std::string VureDoduInterpreter::DiagState::method_name() const {
  const ClassFile::Method* method = interpreter->method_;
  return TypeNameFromSignature(method->class_file()->class_signature()) + "." +
         method->name().str();
}

std::string VureDoduInterpreter::DiagState::FormatCallStack() const {
  std::string text;
  for (const VureDoduInterpreter* p = interpreter; p != nullptr; p = p->diag_state_.parent) {
    if (!text.empty()) text += '\n';
    text += p->diag_state_.method_name() + "@" + std::to_string(p->ip_);
  }
  return text;
}

std::string VureDoduInterpreter::method_name() const { return diag_state_.method_name(); }

std::string VureDoduInterpreter::FormatCallStack() const { return diag_state_.FormatCallStack(); }

void VureDoduInterpreter::SetResult(MethodCallResult result) {
  if (result_ != nullptr && result_->type() == MethodCallResult::Type::Error) return;
  result_ = std::make_unique<MethodCallResult>(std::move(result));
}

void VureDoduInterpreter::Report(const std::string& format, std::vector<std::string> parameters,
                                 VureDoduSourceSite site) {
  ReportVureDoduInternalError(this, format, std::move(parameters), site);
}

void VureDoduInterpreter::InitializeLocals() {
  int32_t index = 0;
  if ((method_->access_flags() & kVdiStaticFlag) == 0) {
    if (source_ == nullptr) {
      RaiseNullPointerException();
      return;
    }
    locals_.SetLocalObject(0, source_);
    index = 1;
  }
  for (const JVariant& argument : *arguments_) {
    switch (argument.type()) {
      case JType::Boolean: {
        jboolean v = 0;
        argument.get(&v);
        locals_.SetLocal(index++, Slot::Type::Int, static_cast<int32_t>(v));
        break;
      }
      case JType::Byte: {
        jbyte v = 0;
        argument.get(&v);
        locals_.SetLocal(index++, Slot::Type::Int, v);
        break;
      }
      case JType::Char: {
        jchar v = 0;
        argument.get(&v);
        locals_.SetLocal(index++, Slot::Type::Int, v);
        break;
      }
      case JType::Short: {
        jshort v = 0;
        argument.get(&v);
        locals_.SetLocal(index++, Slot::Type::Int, v);
        break;
      }
      case JType::Int: {
        jint v = 0;
        argument.get(&v);
        locals_.SetLocal(index++, Slot::Type::Int, v);
        break;
      }
      case JType::Float: {
        jfloat v = 0;
        argument.get(&v);
        locals_.SetLocal(index++, Slot::Type::Float, VdiFloatBits(v));
        break;
      }
      case JType::Long: {
        jlong v = 0;
        argument.get(&v);
        locals_.SetLocal2(index, Slot::Type::Long, v);
        index += 2;
        break;
      }
      case JType::Double: {
        jdouble v = 0;
        argument.get(&v);
        locals_.SetLocal2(index, Slot::Type::Double, VdiDoubleBits(v));
        index += 2;
        break;
      }
      case JType::Object: {
        jobject v = nullptr;
        argument.get(&v);
        locals_.SetLocalObject(index++, v);
        break;
      }
      case JType::Void:
        Report("bad argument type $0", {std::to_string(static_cast<int>(argument.type()))});
        break;
    }
  }
}

// Inlined into the loop of Execute, its only caller: a call per step costs a prologue saving
// every register.
__attribute__((always_inline)) inline bool VureDoduInterpreter::CheckNextInstructionAllowed() {
  std::unique_ptr<FormatMessageModel> refusal = supervisor_->IsNextInstructionAllowed();
  if (refusal == nullptr) return true;
  SetResult(MethodCallResult::Error(std::move(*refusal)));
  return false;
}

bool VureDoduInterpreter::CheckJavaException() {
  if (!jni()->ExceptionCheck()) return true;
  SetResult(MethodCallResult::PendingJniException());
  return false;
}

jclass VureDoduInterpreter::LoadClass(ClassIndexer::Type* type) {
  jclass cls = type == nullptr ? nullptr : type->FindClass();
  if (cls != nullptr) return cls;
  const std::string signature = type == nullptr ? std::string() : type->GetSignature();
  SetResult(MethodCallResult::Error(FormatMessageModel{
      ClassNotLoaded,
      {TypeNameFromSignature(JSignature{JType::Object, signature}), signature}}));
  return nullptr;
}

template <typename ExceptionClass>
void VureDoduInterpreter::RaiseException(ExceptionClass* exception_class) {
  ExceptionOr<JniLocalRef> created = exception_class->NewObject();
  if (created.HasException()) {
    created.LogException();
    SetResult(MethodCallResult::JavaException(created.GetException()));
    return;
  }
  JniLocalRef exception = created.Release();
  supervisor_->NewObjectAllocated(exception.get());
  SetResult(MethodCallResult::JavaException(exception.get()));
}

// The heap instructions raise these from their own unit, which need not share a unity batch with
// this one.
template void VureDoduInterpreter::RaiseException(jniproxy::NegativeArraySizeExceptionClass*);
template void VureDoduInterpreter::RaiseException(jniproxy::ClassCastExceptionClass*);

void VureDoduInterpreter::RaiseNullPointerException() {
  RaiseException(jniproxy::NullPointerException());
}

void VureDoduInterpreter::SetOpcodeNotSupportedError(const std::string& name) {
  SetResult(MethodCallResult::Error(FormatMessageModel{OpcodeNotSupported, {method_name(), name}}));
}

bool VureDoduInterpreter::DispatchExceptionHandler() {
  if (result_ == nullptr || result_->type() != MethodCallResult::Type::JavaException) return false;
  jobject exception = nullptr;
  result_->return_value().get(&exception);
  if (exception == nullptr) {
    Report("no pending exception");
    return false;
  }
  const int entries = method_->exception_table_size();
  for (int i = 0; i < entries; ++i) {
    Nullable<ClassFile::TryCatchBlock> block = method_->GetTryCatchBlock(i);
    if (!block.has_value) {
      Report("Failed to read trycatch block $0", {std::to_string(i)});
      return false;
    }
    if (ip_ < block.value.start_pc || ip_ >= block.value.end_pc) continue;
    if (block.value.catch_type != nullptr) {
      // A class that is not loaded has no instances, so no thrown object can match it.
      const std::shared_ptr<ClassIndexer::Type>& type = block.value.catch_type->type;
      jclass cls = type == nullptr ? nullptr : type->FindClass();
      if (cls == nullptr || !jni()->IsInstanceOf(exception, cls)) continue;
    }
    while (stack_.depth() > 0) stack_.Discard();
    stack_.PushStackObject(exception);
    if (result_->type() == MethodCallResult::Type::Error) return false;
    ip_ = block.value.handler_pc;
    result_.reset();
    return true;
  }
  return false;
}

template <typename T>
T VureDoduInterpreter::div_int(T divisor, T dividend) {
  if (divisor == 0) {
    RaiseException(jniproxy::ArithmeticException());
    return 0;
  }
  if (dividend == std::numeric_limits<T>::min() && divisor == -1) return dividend;
  return dividend / divisor;
}

template <typename T>
T VureDoduInterpreter::modulo_int(T divisor, T dividend) {
  if (divisor == 0) {
    RaiseException(jniproxy::ArithmeticException());
    return 0;
  }
  if (dividend == std::numeric_limits<T>::min() && divisor == -1) return 0;
  return dividend % divisor;
}

void VureDoduInterpreter::PrimitiveBinaryOperation(Slot::Type type, BinaryInt operation) {
  const int32_t value2 = stack_.PopStack(type);
  const int32_t value1 = stack_.PopStack(type);
  if (failed()) return;
  const int32_t result = (this->*operation)(value2, value1);
  if (failed()) return;
  stack_.PushStack(type, result);
}

void VureDoduInterpreter::PrimitiveBinaryOperation2(Slot::Type type, BinaryLong operation) {
  const int64_t value2 = stack_.PopStack2(type);
  const int64_t value1 = stack_.PopStack2(type);
  if (failed()) return;
  const int64_t result = (this->*operation)(value2, value1);
  if (failed()) return;
  stack_.PushStack2(type, result);
}

template <typename Compare>
bool VureDoduInterpreter::IfICmpOperation() {
  const int32_t value2 = stack_.PopStack(Slot::Type::Int);
  const int32_t value1 = stack_.PopStack(Slot::Type::Int);
  return Compare()(value1, value2);
}

void VureDoduInterpreter::LdcOperation(int32_t index) {
  ConstantPool* pool = method_->class_file()->constant_pool();
  const std::string item = std::to_string(index);
  const uint8_t tag = pool->GetType(index);
  switch (tag) {
    case 3: {
      Nullable<int32_t> value = pool->GetInteger(index);
      if (!value.has_value) {
        Report("integer value not available in constant pool item $0", {item});
        return;
      }
      stack_.PushStack(Slot::Type::Int, value.value);
      return;
    }
    case 4: {
      Nullable<float> value = pool->GetFloat(index);
      if (!value.has_value) {
        Report("float value not available in constant pool item $0", {item});
        return;
      }
      stack_.PushStack(Slot::Type::Float, VdiFloatBits(value.value));
      return;
    }
    case 5: {
      Nullable<int64_t> value = pool->GetLong(index);
      if (!value.has_value) {
        Report("long value not available in constant pool item $0", {item});
        return;
      }
      stack_.PushStack2(Slot::Type::Long, value.value);
      return;
    }
    case 6: {
      Nullable<double> value = pool->GetDouble(index);
      if (!value.has_value) {
        Report("double value not available in constant pool item $0", {item});
        return;
      }
      stack_.PushStack2(Slot::Type::Double, VdiDoubleBits(value.value));
      return;
    }
    case 7: {
      const ConstantPool::ClassRef* cls = pool->GetClass(index);
      if (cls == nullptr) {
        Report("class value not available in constant pool item $0", {item});
        return;
      }
      jclass loaded = LoadClass(cls->type.get());
      if (loaded != nullptr) stack_.PushStackObject(loaded);
      return;
    }
    case 8: {
      const ConstantPool::StringRef* str = pool->GetString(index);
      if (str == nullptr || str->str == nullptr) {
        Report("string value not available in constant pool item $0", {item});
        return;
      }
      stack_.PushStackObject(str->str);
      return;
    }
    default:
      Report("unsupported constant pool item $0 for LDC instruction", {std::to_string(tag)});
  }
}

int32_t VureDoduInterpreter::TableSwitch(const ClassFile::Instruction& instruction) {
  const ClassFile::TableSwitchOperand& op = instruction.operand.table_switch;
  const int32_t index = stack_.PopStack(Slot::Type::Int);
  const int64_t d = static_cast<int64_t>(index) - op.low;
  ByteSource table = op.table;
  if (d >= 0 && d < table.size() / 4) {
    return VdiSwitchTarget(instruction.offset, static_cast<int32_t>(table.ReadUInt32BE(d * 4)));
  }
  return VdiSwitchTarget(instruction.offset, op.default_handler_offset);
}

int32_t VureDoduInterpreter::LookupSwitch(const ClassFile::Instruction& instruction) {
  const ClassFile::LookupSwitchOperand& op = instruction.operand.lookup_switch;
  const int32_t key = stack_.PopStack(Slot::Type::Int);
  ByteSource table = op.table;
  const int32_t pairs = table.size() / 8;
  for (int32_t i = 0; i < pairs; ++i) {
    if (static_cast<int32_t>(table.ReadUInt32BE(i * 8)) == key) {
      return VdiSwitchTarget(instruction.offset,
                             static_cast<int32_t>(table.ReadUInt32BE(i * 8 + 4)));
    }
  }
  return VdiSwitchTarget(instruction.offset, op.default_handler_offset);
}

void VureDoduInterpreter::InvokeOperation(uint8_t opcode, const ConstantPool::MethodRef& method) {
  if (!method.is_found) {
    const std::string signature = method.owner != nullptr && method.owner->type != nullptr
                                      ? method.owner->type->GetSignature()
                                      : std::string();
    SetResult(MethodCallResult::Error(FormatMessageModel{
        ClassNotLoaded, {TypeNameFromJObjectSignature(signature), signature}}));
    return;
  }
  const std::vector<JSignature>& parameters = method.method_signature.arguments;
  std::vector<JVariant> arguments(parameters.size());
  for (size_t i = parameters.size(); i-- > 0;) {
    arguments[i] = stack_.PopStackAny(parameters[i].type);
  }
  jobject receiver = opcode == kVdiInvokeStatic ? nullptr : stack_.PopStackObject();
  if (!failed()) {
    MethodCallResult result =
        supervisor_->InvokeNested(opcode == kVdiInvokeSpecial, method, receiver, arguments);
    if (result.type() == MethodCallResult::Type::Success) {
      stack_.PushStackAny(result.return_value());
    } else {
      SetResult(std::move(result));
    }
  }
  if (receiver != nullptr) jni()->DeleteLocalRef(receiver);
}

void VureDoduInterpreter::ReturnOperation(JType kind) {
  const std::shared_ptr<ClassIndexer::Type>& return_type = method_->return_type();
  const JType declared = return_type == nullptr ? JType::Void : return_type->GetType();
  JType counted = declared;
  if (declared == JType::Boolean || declared == JType::Byte || declared == JType::Char ||
      declared == JType::Short) {
    counted = JType::Int;
  }
  if (kind != counted) {
    Report("bad return type $0 (expected $1)",
           {TypeNameFromSignature(JSignature{kind, ""}),
            TypeNameFromSignature(JSignature{counted, ""})});
    return;
  }
  if (kind == JType::Void) {
    SetResult(MethodCallResult::Success(JVariant()));
    return;
  }
  if (kind != JType::Object) {
    JVariant value = stack_.PopStackAny(declared);
    if (!failed()) SetResult(MethodCallResult::Success(std::move(value)));
    return;
  }
  jclass cls = return_type->FindClass();
  if (cls == nullptr) {
    // Only null or an object of a loaded class can be on the stack, so the value is returned as
    // it is and every return ends the invocation.
    LOG(ERROR) << "Return class type not found: " << return_type->GetSignature();
  }
  jobject value = stack_.PopStackObject();
  if (failed()) return;
  if (value != nullptr && cls != nullptr && !jni()->IsInstanceOf(value, cls)) {
    Report("returned object ($0) is not an instance of $1",
           {TypeNameFromSignature(JSignature{JType::Object, GetObjectClassSignature(value)}),
            TypeNameFromSignature(JSignature{JType::Object, GetClassSignature(cls)})});
    jni()->DeleteLocalRef(value);
    return;
  }
  // Success keeps a global reference of its own: the local frame is popped before Execute ends.
  SetResult(MethodCallResult::Success(JVariant::AttachRef(JVariant::ReferenceKind::Local, value)));
}

// Inlined into the loop of Execute, its only caller: a call per step costs a prologue saving
// every register.
__attribute__((always_inline)) inline int32_t VureDoduInterpreter::ExecuteSingleInstruction() {
  // A plain instruction comes from the method's steps, decoded once, into locals; the others are
  // decoded here, resolving their constant-pool entries, into one instruction object filled again
  // and again (a fresh one per step would be zeroed and copied each time).
  uint8_t opcode = 0;
  int64_t value = 0;
  int32_t next = 0;
  if (static_cast<uint32_t>(ip_) < static_cast<uint32_t>(code_size_) && steps_[ip_].plain) {
    const ClassFile::Method::Step& step = steps_[ip_];
    opcode = step.opcode;
    value = step.value;
    next = step.next_instruction_offset;
  } else if (method_->DecodeInstruction(ip_, &decoded_)) {
    opcode = decoded_.opcode;
    value = decoded_.operand.value;
    next = decoded_.next_instruction_offset;
  } else {
    Report("failed to read instruction at offset $0", {std::to_string(ip_)});
    return ip_;
  }
  const ClassFile::Instruction& in = decoded_;  // only for the instructions decoded here
  const int32_t branch = ip_ + static_cast<int32_t>(value);
  const int32_t local = static_cast<int32_t>(value);
  using T = Slot::Type;
  VureDoduStack& s = stack_;
  switch (opcode) {
    case 0:  // nop
      return next;
    case 1:  // aconst_null
      s.PushStackObject(nullptr);
      return next;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8:  // iconst_<n>
      s.PushStack(T::Int, opcode - 3);
      return next;
    case 9: case 10:  // lconst_<n>
      s.PushStack2(T::Long, opcode - 9);
      return next;
    case 11: case 12: case 13:  // fconst_<n>
      s.PushStack(T::Float, VdiFloatBits(static_cast<float>(opcode - 11)));
      return next;
    case 14: case 15:  // dconst_<n>
      s.PushStack2(T::Double, VdiDoubleBits(static_cast<double>(opcode - 14)));
      return next;
    case 16: case 17:  // bipush, sipush
      s.PushStack(T::Int, static_cast<int32_t>(value));
      return next;
    case 18:  // ldc
      LdcOperation(static_cast<int32_t>(value));
      return next;
    case 21:  // iload
      s.PushStack(T::Int, locals_.GetLocal(local, T::Int));
      return next;
    case 22:  // lload
      s.PushStack2(T::Long, locals_.GetLocal2(local, T::Long));
      return next;
    case 23:  // fload
      s.PushStack(T::Float, locals_.GetLocal(local, T::Float));
      return next;
    case 24:  // dload
      s.PushStack2(T::Double, locals_.GetLocal2(local, T::Double));
      return next;
    case 25:  // aload
      s.PushStackObject(locals_.GetLocalObject(local));
      return next;
    case 54:  // istore
      locals_.SetLocal(local, T::Int, s.PopStack(T::Int));
      return next;
    case 55:  // lstore
      locals_.SetLocal2(local, T::Long, s.PopStack2(T::Long));
      return next;
    case 56:  // fstore
      locals_.SetLocal(local, T::Float, s.PopStack(T::Float));
      return next;
    case 57:  // dstore
      locals_.SetLocal2(local, T::Double, s.PopStack2(T::Double));
      return next;
    case 58: {  // astore
      jobject value = s.PopStackObject();
      locals_.SetLocalObject(local, value);
      if (value != nullptr) jni()->DeleteLocalRef(value);
      return next;
    }
    case 87:  // pop
      s.Discard();
      return next;
    case 88:  // pop2
      s.Discard();
      s.Discard();
      return next;
    case 89:  // dup
      s.StackDup();
      return next;
    case 90:  // dup_x1
      s.StackDup();
      s.Swap(2, 3);
      return next;
    case 91:  // dup_x2
      s.StackDup();
      s.Swap(2, 3);
      s.Swap(3, 4);
      return next;
    case 92:  // dup2
      s.StackDup2();
      return next;
    case 93:  // dup2_x1
      s.StackDup2();
      s.Swap(3, 5);
      s.Swap(4, 5);
      return next;
    case 94:  // dup2_x2
      s.StackDup2();
      s.Swap(3, 5);
      s.Swap(4, 6);
      return next;
    case 95:  // swap
      s.Swap(1, 2);
      return next;
    default:
      break;
  }

  // Arithmetic, conversions and comparisons: operands are popped first, value2 on top.
  auto int_op = [&](auto f) {
    const int32_t value2 = s.PopStack(T::Int);
    const int32_t value1 = s.PopStack(T::Int);
    s.PushStack(T::Int, static_cast<int32_t>(f(static_cast<uint32_t>(value1),
                                                 static_cast<uint32_t>(value2))));
  };
  auto long_op = [&](auto f) {
    const int64_t value2 = s.PopStack2(T::Long);
    const int64_t value1 = s.PopStack2(T::Long);
    s.PushStack2(T::Long, static_cast<int64_t>(f(static_cast<uint64_t>(value1),
                                                   static_cast<uint64_t>(value2))));
  };
  auto long_shift = [&](auto f) {
    const int32_t count = s.PopStack(T::Int) & 63;
    const int64_t value1 = s.PopStack2(T::Long);
    s.PushStack2(T::Long, f(value1, count));
  };
  auto float_op = [&](auto f) {
    const float value2 = VdiFloat(s.PopStack(T::Float));
    const float value1 = VdiFloat(s.PopStack(T::Float));
    s.PushStack(T::Float, VdiFloatBits(f(value1, value2)));
  };
  auto double_op = [&](auto f) {
    const double value2 = VdiDouble(s.PopStack2(T::Double));
    const double value1 = VdiDouble(s.PopStack2(T::Double));
    s.PushStack2(T::Double, VdiDoubleBits(f(value1, value2)));
  };
  auto branch_if = [&](bool taken) { return taken ? branch : next; };

  switch (opcode) {
    case 96: int_op(std::plus<uint32_t>()); return next;
    case 97: long_op(std::plus<uint64_t>()); return next;
    case 98: float_op(std::plus<float>()); return next;
    case 99: double_op(std::plus<double>()); return next;
    case 100: int_op(std::minus<uint32_t>()); return next;
    case 101: long_op(std::minus<uint64_t>()); return next;
    case 102: float_op(std::minus<float>()); return next;
    case 103: double_op(std::minus<double>()); return next;
    case 104: int_op(std::multiplies<uint32_t>()); return next;
    case 105: long_op(std::multiplies<uint64_t>()); return next;
    case 106: float_op(std::multiplies<float>()); return next;
    case 107: double_op(std::multiplies<double>()); return next;
    case 108:
      PrimitiveBinaryOperation(T::Int, &VureDoduInterpreter::div_int<int32_t>);
      return next;
    case 109:
      PrimitiveBinaryOperation2(T::Long, &VureDoduInterpreter::div_int<int64_t>);
      return next;
    case 110: float_op(std::divides<float>()); return next;
    case 111: double_op(std::divides<double>()); return next;
    case 112:
      PrimitiveBinaryOperation(T::Int, &VureDoduInterpreter::modulo_int<int32_t>);
      return next;
    case 113:
      PrimitiveBinaryOperation2(T::Long, &VureDoduInterpreter::modulo_int<int64_t>);
      return next;
    case 114: float_op([](float a, float b) { return std::fmod(a, b); }); return next;
    case 115: double_op([](double a, double b) { return std::fmod(a, b); }); return next;
    case 116:
      s.PushStack(T::Int, static_cast<int32_t>(0u - static_cast<uint32_t>(s.PopStack(T::Int))));
      return next;
    case 117:
      s.PushStack2(T::Long,
                   static_cast<int64_t>(0ull - static_cast<uint64_t>(s.PopStack2(T::Long))));
      return next;
    case 118:  // fneg flips the sign bit, NaN included
      s.PushStack(T::Float, static_cast<int32_t>(static_cast<uint32_t>(s.PopStack(T::Float)) ^
                                                 0x80000000u));
      return next;
    case 119:
      s.PushStack2(T::Double,
                   static_cast<int64_t>(static_cast<uint64_t>(s.PopStack2(T::Double)) ^
                                        0x8000000000000000ull));
      return next;
    case 120: int_op([](uint32_t a, uint32_t b) { return a << (b & 31); }); return next;
    case 121:
      long_shift([](int64_t a, int32_t n) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) << n);
      });
      return next;
    case 122:
      int_op([](uint32_t a, uint32_t b) {
        return static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31));
      });
      return next;
    case 123: long_shift([](int64_t a, int32_t n) { return a >> n; }); return next;
    case 124: int_op([](uint32_t a, uint32_t b) { return a >> (b & 31); }); return next;
    case 125:
      long_shift([](int64_t a, int32_t n) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) >> n);
      });
      return next;
    case 126: int_op(std::bit_and<uint32_t>()); return next;
    case 127: long_op(std::bit_and<uint64_t>()); return next;
    case 128: int_op(std::bit_or<uint32_t>()); return next;
    case 129: long_op(std::bit_or<uint64_t>()); return next;
    case 130: int_op(std::bit_xor<uint32_t>()); return next;
    case 131: long_op(std::bit_xor<uint64_t>()); return next;
    case 132: {  // iinc: operand is (increment << 16) + index
      const int32_t index = static_cast<int32_t>(value & 0xffff);
      const int32_t increment = static_cast<int32_t>(value >> 16);
      locals_.SetLocal(index, T::Int, VdiAdd(locals_.GetLocal(index, T::Int), increment));
      return next;
    }
    case 133: s.PushStack2(T::Long, s.PopStack(T::Int)); return next;
    case 134:
      s.PushStack(T::Float, VdiFloatBits(static_cast<float>(s.PopStack(T::Int))));
      return next;
    case 135:
      s.PushStack2(T::Double, VdiDoubleBits(static_cast<double>(s.PopStack(T::Int))));
      return next;
    case 136: s.PushStack(T::Int, static_cast<int32_t>(s.PopStack2(T::Long))); return next;
    case 137:
      s.PushStack(T::Float, VdiFloatBits(static_cast<float>(s.PopStack2(T::Long))));
      return next;
    case 138:
      s.PushStack2(T::Double, VdiDoubleBits(static_cast<double>(s.PopStack2(T::Long))));
      return next;
    case 139:
      s.PushStack(T::Int, VdiFloatToInteger<int32_t>(VdiFloat(s.PopStack(T::Float))));
      return next;
    case 140:
      s.PushStack2(T::Long, VdiFloatToInteger<int64_t>(VdiFloat(s.PopStack(T::Float))));
      return next;
    case 141:
      s.PushStack2(T::Double, VdiDoubleBits(static_cast<double>(VdiFloat(s.PopStack(T::Float)))));
      return next;
    case 142:
      s.PushStack(T::Int, VdiFloatToInteger<int32_t>(VdiDouble(s.PopStack2(T::Double))));
      return next;
    case 143:
      s.PushStack2(T::Long, VdiFloatToInteger<int64_t>(VdiDouble(s.PopStack2(T::Double))));
      return next;
    case 144:
      s.PushStack(T::Float, VdiFloatBits(static_cast<float>(VdiDouble(s.PopStack2(T::Double)))));
      return next;
    case 145: s.PushStack(T::Int, static_cast<int8_t>(s.PopStack(T::Int))); return next;
    case 146: s.PushStack(T::Int, static_cast<uint16_t>(s.PopStack(T::Int))); return next;
    case 147: s.PushStack(T::Int, static_cast<int16_t>(s.PopStack(T::Int))); return next;
    case 148: {
      const int64_t value2 = s.PopStack2(T::Long);
      const int64_t value1 = s.PopStack2(T::Long);
      s.PushStack(T::Int, value1 > value2 ? 1 : (value1 < value2 ? -1 : 0));
      return next;
    }
    case 149: case 150: {
      const float value2 = VdiFloat(s.PopStack(T::Float));
      const float value1 = VdiFloat(s.PopStack(T::Float));
      s.PushStack(T::Int, VdiCompareFloating(value1, value2, opcode == 149 ? -1 : 1));
      return next;
    }
    case 151: case 152: {
      const double value2 = VdiDouble(s.PopStack2(T::Double));
      const double value1 = VdiDouble(s.PopStack2(T::Double));
      s.PushStack(T::Int, VdiCompareFloating(value1, value2, opcode == 151 ? -1 : 1));
      return next;
    }
    case 153: return branch_if(s.PopStack(T::Int) == 0);
    case 154: return branch_if(s.PopStack(T::Int) != 0);
    case 155: return branch_if(s.PopStack(T::Int) < 0);
    case 156: return branch_if(s.PopStack(T::Int) >= 0);
    case 157: return branch_if(s.PopStack(T::Int) > 0);
    case 158: return branch_if(s.PopStack(T::Int) <= 0);
    case 159: return branch_if(IfICmpOperation<std::equal_to<int32_t>>());
    case 160: return branch_if(IfICmpOperation<std::not_equal_to<int32_t>>());
    case 161: return branch_if(IfICmpOperation<std::less<int32_t>>());
    case 162: return branch_if(IfICmpOperation<std::greater_equal<int32_t>>());
    case 163: return branch_if(IfICmpOperation<std::greater<int32_t>>());
    case 164: return branch_if(IfICmpOperation<std::less_equal<int32_t>>());
    case 165: case 166: {
      jobject value2 = s.PopStackObject();
      jobject value1 = s.PopStackObject();
      const bool same = jni()->IsSameObject(value1, value2);
      if (value1 != nullptr) jni()->DeleteLocalRef(value1);
      if (value2 != nullptr) jni()->DeleteLocalRef(value2);
      return branch_if(opcode == 165 ? same : !same);
    }
    case 167: return branch;
    case 168: SetOpcodeNotSupportedError("JSR"); return next;
    case 169: SetOpcodeNotSupportedError("RET"); return next;
    case 170: return TableSwitch(in);
    case 171: return LookupSwitch(in);
    case 172: ReturnOperation(JType::Int); return next;
    case 173: ReturnOperation(JType::Long); return next;
    case 174: ReturnOperation(JType::Float); return next;
    case 175: ReturnOperation(JType::Double); return next;
    case 176: ReturnOperation(JType::Object); return next;
    case 177: ReturnOperation(JType::Void); return next;
    case kVdiInvokeVirtual: case kVdiInvokeSpecial: case kVdiInvokeStatic:
    case kVdiInvokeInterface:
      // The decoder gives no instruction for a method entry that does not resolve.
      InvokeOperation(opcode, *in.operand.method_ref);
      return next;
    case 46: case 47: case 48: case 49: case 50: case 51: case 52: case 53:
      ArrayLoad(opcode);
      return next;
    case 79: case 80: case 81: case 82: case 83: case 84: case 85: case 86:
      ArrayStore(opcode);
      return next;
    case 178: GetStaticFieldOperation(*in.operand.field_ref); return next;
    case 179:  // putstatic: asked, then always refused
      if (CheckFieldFound(*in.operand.field_ref, true) &&
          CheckFieldModifyAllowed(nullptr, *in.operand.field_ref)) {
        SetOpcodeNotSupportedError("PUTSTATIC");
      }
      return next;
    case 180: GetInstanceFieldOperation(*in.operand.field_ref); return next;
    case 181: SetInstanceFieldOperation(*in.operand.field_ref); return next;
    case 186: SetOpcodeNotSupportedError("INVOKEDYNAMIC"); return next;
    case 187: NewObjectOperation(*in.operand.class_ref); return next;
    case 188: NewArrayOperation(static_cast<int32_t>(value)); return next;
    case 189: NewObjectArrayOperation(*in.operand.class_ref); return next;
    case 190: ArrayLength(); return next;
    case 191: {  // athrow: whether the object is a Throwable is not checked
      jobject thrown = s.PopStackObjectNonNull();
      if (thrown != nullptr) {
        if (!failed()) SetResult(MethodCallResult::JavaException(thrown));
        jni()->DeleteLocalRef(thrown);
      }
      return next;
    }
    case 192: case 193: TypeCheckOperation(opcode, *in.operand.class_ref); return next;
    case 194: case 195: {  // monitors are never entered: the interpreted code takes no locks
      jobject monitor = s.PopStackObjectNonNull();
      if (monitor != nullptr) jni()->DeleteLocalRef(monitor);
      return next;
    }
    case 197: SetOpcodeNotSupportedError("MULTIANEWARRAY"); return next;
    case 198: case 199: {
      jobject value = s.PopStackObject();
      const bool is_null = value == nullptr;
      if (value != nullptr) jni()->DeleteLocalRef(value);
      return branch_if(opcode == 198 ? is_null : !is_null);
    }
    default:
      // Opcodes above 199.
      SetOpcodeNotSupportedError(std::to_string(opcode));
      return next;
  }
}

}  // namespace zuraradi::zuvo::vuredodu
