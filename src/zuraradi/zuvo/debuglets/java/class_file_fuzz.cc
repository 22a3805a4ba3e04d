// Fuzz target: class-file bytes through the parser the interpreter reads methods with, and every
// offset of every method's code through the interpreter's decoding: the instruction decoded at an
// offset, the table of steps decoded ahead of time, and the exception table. The bytes come from
// the class path, not from the JVM's verified class, so nothing may crash, and what is decoded
// must hold together: a step agrees with the decoding at its offset, an instruction moves
// forward, names the entry its opcode needs, and wide comes back only as a load, a store, iinc or
// ret. Types resolve against an index that knows no loaded class, so no JVM is needed.
#include <cstdint>
#include <memory>
#include <string>

#include "core/log/check.h"
#include "testing/fuzz_log.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"

namespace {

using zuraradi::zuvo::ClassFile;
using zuraradi::zuvo::ClassIndexer;
using zuraradi::zuvo::JType;

// A type of no loaded class.
class UnloadedType : public ClassIndexer::Type {
 public:
  UnloadedType(JType type, std::string signature)
      : type_(type), signature_(std::move(signature)) {}
  JType GetType() const override { return type_; }
  const std::string& GetSignature() const override { return signature_; }
  jclass FindClass() override { return nullptr; }
  jfieldID FindField(bool, const std::string&, const std::string&) override { return nullptr; }

 private:
  const JType type_;
  const std::string signature_;
};

// An index of no loaded class.
class EmptyClassIndexer : public ClassIndexer {
 public:
  OnClassPreparedEventHandle SubscribeOnClassPreparedEvents(OnClassPreparedEvent) override {
    return nullptr;
  }
  void UnsubscribeOnClassPreparedEvents(OnClassPreparedEventHandle) override {}
  jclass FindClassBySignature(const std::string&) override { return nullptr; }
  jclass FindClassByName(const std::string&) override { return nullptr; }
  std::shared_ptr<Type> GetPrimitiveType(JType type) override {
    if (type == JType::Object) return nullptr;
    return std::make_shared<UnloadedType>(type, "");
  }
  std::shared_ptr<Type> GetReference(const std::string& signature) override {
    return std::make_shared<UnloadedType>(JType::Object, signature);
  }
};

bool Widenable(uint8_t opcode) {
  return (opcode >= 0x15 && opcode <= 0x19) || (opcode >= 0x36 && opcode <= 0x3a) ||
         opcode == 0x84 || opcode == 0xa9;
}

void CheckMethod(const ClassFile::Method& method) {
  const int32_t size = method.code().size();
  const ClassFile::Method::Step* steps = method.GetSteps();
  CHECK((steps == nullptr) == (size == 0));
  CHECK(method.GetSteps() == steps);
  for (int32_t offset = -1; offset <= size; ++offset) {
    const zuraradi::zuvo::Nullable<ClassFile::Instruction> decoded = method.GetInstruction(offset);
    if (offset < 0 || offset >= size) {
      CHECK(!decoded.has_value) << "an instruction outside the code at " << offset;
      continue;
    }
    const uint8_t raw = method.code().data()[offset];
    const ClassFile::InstructionType type = ClassFile::Method::GetInstructionType(raw);
    const ClassFile::Method::Step& step = steps[offset];
    if (step.plain) {
      CHECK(decoded.has_value) << "a step where nothing decodes at " << offset;
      CHECK_EQ(step.opcode, decoded.value.opcode);
      CHECK_EQ(step.value, decoded.value.operand.value);
      CHECK_EQ(step.next_instruction_offset, decoded.value.next_instruction_offset);
    }
    if (!decoded.has_value) continue;
    const ClassFile::Instruction& instruction = decoded.value;
    CHECK_EQ(instruction.offset, offset);
    CHECK(instruction.next_instruction_offset > offset);
    switch (type) {
      case ClassFile::InstructionType::ClassIndex:
        CHECK(instruction.operand.class_ref != nullptr);
        CHECK(!step.plain);
        break;
      case ClassFile::InstructionType::FieldIndex:
        CHECK(instruction.operand.field_ref != nullptr);
        CHECK(!step.plain);
        break;
      case ClassFile::InstructionType::MethodIndex:
      case ClassFile::InstructionType::InterfaceMethodIndex:
        CHECK(instruction.operand.method_ref != nullptr);
        CHECK(!step.plain);
        break;
      case ClassFile::InstructionType::Wide:
        CHECK(Widenable(instruction.opcode)) << "wide " << static_cast<int>(instruction.opcode);
        CHECK(step.plain);
        break;
      case ClassFile::InstructionType::TableSwitch:
      case ClassFile::InstructionType::LookupSwitch:
        CHECK(!step.plain);
        break;
      default:
        CHECK(step.plain) << "no step for opcode " << static_cast<int>(raw);
        break;
    }
  }
  for (int i = 0; i < method.exception_table_size(); ++i) method.GetTryCatchBlock(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The constant pool's refusals are this program's input: only its own failures go to standard
  // error.
  testing::QuietFuzzLog();
  EmptyClassIndexer indexer;
  ClassFile file(&indexer, std::string(reinterpret_cast<const char*>(data), size));
  if (!file.Initialize()) return 0;
  file.GetClass();
  for (const ClassFile::Method& method : file.methods()) {
    CHECK(method.class_file() == &file);
    CHECK(file.FindMethod(method.is_static(), method.name().str(), method.signature().str()) !=
          nullptr);
    CheckMethod(method);
  }
  return 0;
}
