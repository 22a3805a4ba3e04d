// VureDoduTestSupervisor: a supervisor of the bytecode interpreter for tests. It counts
// instructions against a settable budget, records every object the interpreted code creates and
// allows array and field stores only into those (never into static fields), and carries out nested
// calls: by interpreting the callee below the calling interpreter when the callee's class file was
// added, by a direct JNI call when the test allows that for the callee's class, and otherwise
// refuses them.
//
// Runs on the thread of the test JVM that created it; the recorded objects are global references
// held until the supervisor is destroyed.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_TEST_SUPERVISOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_TEST_SUPERVISOR_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_interpreter.h"

namespace zuraradi::zuvo::testing {

// The refusal texts of the test supervisor.
inline constexpr char kTestNestedCallRefused[] = "nested call refused";
inline constexpr char kTestQuotaSpent[] = "quota spent";
inline constexpr char kTestArrayTooLarge[] = "array too large";
inline constexpr char kTestArrayStoreRefused[] = "array store refused";
inline constexpr char kTestFieldStoreRefused[] = "field store refused";

class VureDoduTestSupervisor : public vuredodu::VureDoduInterpreter::Supervisor {
 public:
  VureDoduTestSupervisor() = default;
  VureDoduTestSupervisor(const VureDoduTestSupervisor&) = delete;
  VureDoduTestSupervisor& operator=(const VureDoduTestSupervisor&) = delete;

  // Calls of methods of `file`'s class are interpreted; `file` outlives the supervisor.
  void AddClassFile(const ClassFile* file) { files_.push_back(file); }
  // Calls of methods declared by the class of JNI signature `class_signature`
  // ("Ljava/lang/StringBuilder;") are made directly through JNI.
  void AllowDirectCalls(const std::string& class_signature) {
    direct_classes_.push_back(class_signature);
  }

  // Interprets `method` as the top-level call.
  MethodCallResult Run(const ClassFile::Method* method, jobject source,
                       const std::vector<JVariant>& arguments);

  MethodCallResult InvokeNested(bool nonvirtual, const ConstantPool::MethodRef& method,
                                jobject source, std::vector<JVariant> arguments) override;
  std::unique_ptr<FormatMessageModel> IsNextInstructionAllowed() override;
  void NewObjectAllocated(jobject object) override;
  std::unique_ptr<FormatMessageModel> IsNewArrayAllowed(int32_t length) override;
  std::unique_ptr<FormatMessageModel> IsArrayModifyAllowed(jobject array) override;
  std::unique_ptr<FormatMessageModel> IsFieldModifyAllowed(
      jobject target, const ConstantPool::FieldRef& field) override;

  // Whether `object` was reported as created.
  bool Created(jobject object) const;

  int64_t instruction_budget = 1'000'000;
  int32_t max_array_length = 65536;
  int64_t instructions = 0;
  int interpreted_calls = 0;
  int direct_calls = 0;
  int new_array_questions = 0;
  int array_questions = 0;
  int field_questions = 0;
  std::vector<JVariant> created;  // global references, in creation order

 private:
  const ClassFile::Method* FindInterpreted(const ClassMetadataReader::Method& callee) const;
  bool IsDirect(const ClassMetadataReader::Method& callee) const;
  MethodCallResult Interpret(const ClassFile::Method* method, jobject source,
                             const std::vector<JVariant>& arguments);
  static MethodCallResult CallDirectly(bool nonvirtual, const ConstantPool::MethodRef& method,
                                       jobject source, const std::vector<JVariant>& arguments);

  const vuredodu::VureDoduInterpreter* current_ = nullptr;
  std::vector<const ClassFile*> files_;
  std::vector<std::string> direct_classes_;
};

}  // namespace zuraradi::zuvo::testing

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VUREDODU_TEST_SUPERVISOR_H_
