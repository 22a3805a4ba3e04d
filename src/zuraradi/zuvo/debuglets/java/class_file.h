// ClassFile: the parsed class file of a loaded class, as the bytecode interpreter reads it. It
// owns the class-file bytes and their constant pool, and lists the class's methods with their
// flags, name, descriptor, return type and Code attribute. Everything else (the class's flags,
// super class, interfaces, fields, other attributes) is stepped over by its length; nothing is
// verified beyond the bounds of the bytes, since the JVM has verified every loaded class.
//
// Instructions are decoded on demand, one at a time at an offset, and never listed: the
// interpreter decodes an instruction each time it runs it; the class, field and method entries an
// instruction names resolve on first use and stay in the constant pool.
//
// After Initialize a ClassFile is read-only but for the constant pool's lazily resolved entries,
// which are safe to resolve from several threads (constant_pool.h); so any number of threads may
// use one ClassFile at once. Methods point into the ClassFile, which therefore never moves.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILE_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/byte_source.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"
#include "zuraradi/zuvo/debuglets/java/nullable.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class ClassFile {
 public:
  // The operand layout of an opcode.
  enum class InstructionType : uint8_t {
    NoOperand = 0,
    ByteValue = 1,
    ShortValue = 2,
    LocalIndex = 3,
    ImplicitLocalIndex = 4,
    ClassIndex = 5,
    FieldIndex = 6,
    MethodIndex = 7,
    InterfaceMethodIndex = 8,
    InvokeDynamic = 9,
    BranchOffset16 = 10,
    BranchOffset32 = 11,
    ConstantIndex8 = 12,
    ConstantIndex16 = 13,
    Iinc = 14,
    TableSwitch = 15,
    LookupSwitch = 16,
    MultiANewArray = 17,
    Wide = 18,
  };

  struct TableSwitchOperand {
    int32_t low = 0;
    ByteSource table;  // 4 bytes per jump offset, from low up; cut short by the end of the code
    int32_t default_handler_offset = 0;
  };

  struct LookupSwitchOperand {
    ByteSource table;  // 8 bytes per (match, jump offset) pair
    int32_t default_handler_offset = 0;
  };

  // One decoded instruction. Only the operand field of its type is set; the others stay zero.
  // Branch and switch offsets are relative to `offset`.
  struct Instruction {
    uint8_t opcode = 0;  // iload_<n>, istore_<n>, ldc_w, ldc2_w and wide come back in their
                         // explicit or short forms (see GetInstruction)
    int32_t offset = 0;
    struct Operand {
      // Values, local indexes, constant-pool indexes of ldc, branch offsets, and iinc as
      // (constant << 16) + index.
      int64_t value = 0;
      const ConstantPool::ClassRef* class_ref = nullptr;
      const ConstantPool::FieldRef* field_ref = nullptr;
      const ConstantPool::MethodRef* method_ref = nullptr;
      TableSwitchOperand table_switch;
      LookupSwitchOperand lookup_switch;
    } operand;
    int32_t next_instruction_offset = 0;
  };

  // One exception-table entry; `catch_type` is null for an entry that catches everything.
  struct TryCatchBlock {
    int32_t start_pc = 0;
    int32_t end_pc = 0;
    int32_t handler_pc = 0;
    const ConstantPool::ClassRef* catch_type = nullptr;
  };

  class Method {
   public:
    explicit Method(ClassFile* class_file) : class_file_(class_file) {}

    // Reads the method_info at `offset` of the class bytes; `*size` receives its byte length.
    bool Load(int offset, int* size);

    // The instruction at `offset` of the code, or none when it is cut short or names an entry
    // that does not resolve.
    Nullable<Instruction> GetInstruction(int offset) const;
    // The same decoding into `*instruction`, for a caller that reuses one instruction: the
    // opcode, offset, `operand.value`, the operand field of the instruction's type and the next
    // offset are set, other operand fields keep what they held. False when GetInstruction gives
    // none.
    bool DecodeInstruction(int offset, Instruction* instruction) const;
    // Entry `index` of the exception table, or none.
    Nullable<TryCatchBlock> GetTryCatchBlock(int index) const;

    static InstructionType GetInstructionType(uint8_t opcode);

    ClassFile* class_file() const { return class_file_; }
    int32_t access_flags() const { return access_flags_; }
    bool is_static() const { return access_flags_ >= 0 && (access_flags_ & kStaticFlag) != 0; }
    const ConstantPool::Utf8Ref& name() const { return name_; }
    const ConstantPool::Utf8Ref& signature() const { return signature_; }
    const std::shared_ptr<ClassIndexer::Type>& return_type() const { return return_type_; }
    uint16_t max_stack() const { return max_stack_; }
    uint16_t max_locals() const { return max_locals_; }
    ByteSource code() const { return code_; }
    ByteSource exception_table() const { return exception_table_; }
    int exception_table_size() const { return exception_table_.size() / kTryCatchBlockBytes; }

   private:
    static constexpr int kTryCatchBlockBytes = 8;

    ClassFile* class_file_;
    int32_t access_flags_ = -1;
    ConstantPool::Utf8Ref name_;
    ConstantPool::Utf8Ref signature_;
    std::shared_ptr<ClassIndexer::Type> return_type_;
    uint16_t max_stack_ = 0;
    uint16_t max_locals_ = 0;
    ByteSource code_;
    ByteSource exception_table_;
  };

  static constexpr int32_t kStaticFlag = 0x0008;
  static constexpr int32_t kNativeFlag = 0x0100;
  // The newest class-file major version read; the format since the oldest differs only in
  // attributes (stepped over) and in pool entries of modules (sized like class entries).
  static constexpr int kMaxMajorVersion = 61;

  // Reads the class file of `cls` from the debugger's Java side and parses it; null when the bytes
  // cannot be had or do not parse.
  static std::unique_ptr<ClassFile> Load(ClassIndexer* class_indexer, jclass cls);

  // `class_indexer` is not owned and outlives the class file.
  ClassFile(ClassIndexer* class_indexer, std::string data);
  ClassFile(const ClassFile&) = delete;
  ClassFile& operator=(const ClassFile&) = delete;

  bool Initialize();

  // This class's entry, or null.
  const ConstantPool::ClassRef* GetClass();
  // The first method of that staticness, name and descriptor, or null.
  const Method* FindMethod(bool is_static, const std::string& name,
                           const std::string& signature) const;

  const std::string& data() const { return data_; }
  int32_t constant_pool_end() const { return constant_pool_end_; }
  ClassIndexer* class_indexer() const { return class_indexer_; }
  ConstantPool* constant_pool() { return &constant_pool_; }
  const JSignature& class_signature() const { return class_signature_; }
  const std::vector<Method>& methods() const { return methods_; }

 private:
  ByteSource bytes() const { return ByteSource(data_.data(), static_cast<int32_t>(data_.size())); }
  bool CalculateMethodsOffset(int* offset) const;
  bool IndexMethods();

  const std::string data_;
  int32_t constant_pool_end_ = 0;
  ClassIndexer* const class_indexer_;
  ConstantPool constant_pool_;
  JSignature class_signature_;
  std::vector<Method> methods_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILE_H_
