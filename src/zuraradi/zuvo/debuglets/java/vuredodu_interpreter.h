// VureDoduInterpreter: runs the bytecode of one Java method inside the agent, so that expressions
// can call methods that are not trusted to run directly. Reads go straight through JNI; every step
// that could cost or change something is put to a Supervisor first (each instruction, and nested
// calls, which the supervisor carries out itself).
//
// One interpreter per call: constructed, Execute once, destroyed. It runs on the calling thread
// only, inside a JNI local frame opened and popped by Execute, so every local reference made during
// the invocation is released at once.
//
// The recorded result is the state of a run: none (running), a Java exception (looking for a
// handler), an error or a success (finished). The first error is never replaced.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_INTERPRETER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_INTERPRETER_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_internal_error.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_locals.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_stack.h"

namespace zuraradi::zuvo::vuredodu {

inline constexpr char NativeMethodNotSafe[] = "Native method call $0 is not allowed";
inline constexpr char ClassNotLoaded[] =
    "Java class $0 has not been loaded yet (Class signature is $1)";
inline constexpr char OpcodeNotSupported[] = "Method $0 blocked ($1 instruction not supported)";

class VureDoduInterpreter : public VureDoduInternalErrorProvider {
 public:
  // Decides on every step with an effect or a cost. A returned message refuses the step and
  // becomes the invocation's error result.
  class Supervisor {
   public:
    virtual ~Supervisor() = default;
    // Carries out a call of `method` (`nonvirtual` only for invokespecial) on `source` (null for a
    // static method, possibly null otherwise).
    virtual MethodCallResult InvokeNested(bool nonvirtual, const ConstantPool::MethodRef& method,
                                          jobject source, std::vector<JVariant> arguments) = 0;
    virtual std::unique_ptr<FormatMessageModel> IsNextInstructionAllowed() = 0;
    // Told of every object the interpreted code or the interpreter creates.
    virtual void NewObjectAllocated(jobject object) = 0;
    virtual std::unique_ptr<FormatMessageModel> IsNewArrayAllowed(int32_t length) = 0;
    virtual std::unique_ptr<FormatMessageModel> IsArrayModifyAllowed(jobject array) = 0;
    // `target` is null for a static field.
    virtual std::unique_ptr<FormatMessageModel> IsFieldModifyAllowed(
        jobject target, const ConstantPool::FieldRef& field) = 0;
  };

  // `parent` is the interpreter whose nested call creates this one (null at the top). `method`,
  // `source` and `arguments` are not owned and outlive the interpreter.
  VureDoduInterpreter(Supervisor* supervisor, const ClassFile::Method* method,
                      const VureDoduInterpreter* parent, jobject source,
                      const std::vector<JVariant>& arguments);
  VureDoduInterpreter(const VureDoduInterpreter&) = delete;
  VureDoduInterpreter& operator=(const VureDoduInterpreter&) = delete;

  // Runs the method; called once.
  MethodCallResult Execute();

  // This interpreter and each parent.
  int GetStackDepth() const;

  // "com.x.Outer.Inner.compute".
  std::string method_name() const override;
  // One line per interpreter, innermost first: "<method_name>@<offset>".
  std::string FormatCallStack() const override;
  void SetResult(MethodCallResult result) override;

 private:
  struct DiagState {
    DiagState(const VureDoduInterpreter* interpreter, const VureDoduInterpreter* parent)
        : interpreter(interpreter), parent(parent) {}
    std::string method_name() const;
    std::string FormatCallStack() const;

    const VureDoduInterpreter* interpreter;
    const VureDoduInterpreter* parent;
  };

  using BinaryInt = int32_t (VureDoduInterpreter::*)(int32_t, int32_t);
  using BinaryLong = int64_t (VureDoduInterpreter::*)(int64_t, int64_t);

  // A result is recorded that is not a success.
  bool failed() const {
    return result_ != nullptr && result_->type() != MethodCallResult::Type::Success;
  }

  // Both defined inline in the interpreter's source, inside the loop of Execute.
  inline int32_t ExecuteSingleInstruction();
  bool DispatchExceptionHandler();
  void InitializeLocals();
  inline bool CheckNextInstructionAllowed();
  bool CheckJavaException();
  jclass LoadClass(ClassIndexer::Type* type);
  template <typename ExceptionClass>
  void RaiseException(ExceptionClass* exception_class);
  void RaiseNullPointerException();
  void SetOpcodeNotSupportedError(const std::string& name);
  void InvokeOperation(uint8_t opcode, const ConstantPool::MethodRef& method);
  bool CheckNewArrayAllowed(int32_t length);
  bool CheckArrayModifyAllowed(jobject array);
  bool CheckFieldModifyAllowed(jobject target, const ConstantPool::FieldRef& field);
  // Whether the field is found and of the kind the instruction names.
  bool CheckFieldFound(const ConstantPool::FieldRef& field, bool is_static);
  void ArrayLoad(uint8_t opcode);
  void ArrayStore(uint8_t opcode);
  void ArrayLength();
  jobject PopModifiablePrimitiveArray(const char* expected);
  void PushFieldValue(jobject target, const ConstantPool::FieldRef& field);
  void GetStaticFieldOperation(const ConstantPool::FieldRef& field);
  void GetInstanceFieldOperation(const ConstantPool::FieldRef& field);
  void SetInstanceFieldOperation(const ConstantPool::FieldRef& field);
  void NewObjectOperation(const ConstantPool::ClassRef& cls);
  void NewArrayOperation(int32_t type_code);
  void NewObjectArrayOperation(const ConstantPool::ClassRef& component);
  void TypeCheckOperation(uint8_t opcode, const ConstantPool::ClassRef& cls);
  void ReturnOperation(JType kind);
  void LdcOperation(int32_t index);
  void PrimitiveBinaryOperation(Slot::Type type, BinaryInt operation);
  void PrimitiveBinaryOperation2(Slot::Type type, BinaryLong operation);
  template <typename T>
  T div_int(T divisor, T dividend);
  template <typename T>
  T modulo_int(T divisor, T dividend);
  template <typename Compare>
  bool IfICmpOperation();
  int32_t TableSwitch(const ClassFile::Instruction& instruction);
  int32_t LookupSwitch(const ClassFile::Instruction& instruction);
  void Report(const std::string& format, std::vector<std::string> parameters = {},
              VureDoduSourceSite site = VureDoduSourceSite::Current());

  Supervisor* supervisor_;
  const ClassFile::Method* method_;
  DiagState diag_state_;
  jobject source_;
  const std::vector<JVariant>* arguments_;
  VureDoduStack stack_;
  VureDoduLocals locals_;
  int32_t ip_ = 0;
  const ClassFile::Method::Step* steps_ = nullptr;  // the method's, one per code offset
  int32_t code_size_ = 0;
  ClassFile::Instruction decoded_;  // the instruction being executed
  std::unique_ptr<MethodCallResult> result_;
};

}  // namespace zuraradi::zuvo::vuredodu

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_INTERPRETER_H_
