// ClassFile: the parsed class file of a loaded class, as the bytecode interpreter reads it. It
// owns the class-file bytes and their constant pool, and lists the class's methods with their
// flags, name, descriptor, return type and Code attribute. Everything else (the class's flags,
// super class, interfaces, fields, other attributes) is stepped over by its length; nothing is
// verified beyond the bounds of the bytes, since the JVM has verified every loaded class.
//
// Instructions are decoded on demand, one at a time at an offset. For the interpreter a method
// also keeps its steps: the instructions that read nothing but the code bytes, decoded once on
// first use; those that name a class, field or method entry or hold a switch table are decoded
// at each use, and the entries they name resolve on first use and stay in the constant pool.
//
// After Initialize a ClassFile is read-only but for the constant pool's lazily resolved entries,
// which are safe to resolve from several threads (constant_pool.h); so any number of threads may
// use one ClassFile at once. Methods point into the ClassFile, which therefore never moves.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILE_H_

#include <jni.h>

#include <array>
#include <atomic>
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
    // none. Inline for the interpreter, which decodes at every step: the forms without a
    // constant-pool reference or a table are read here when all their bytes are in the code, the
    // rest by DecodeInstructionSlow, which gives the same result for every form.
    __attribute__((always_inline)) bool DecodeInstruction(int offset,
                                                          Instruction* instruction) const {
      const int32_t size = code_.size();
      if (offset < 0 || offset > size - kLongestPlainInstruction) {
        return DecodeInstructionSlow(offset, instruction);
      }
      const uint8_t* at = code_.data() + offset;
      const uint8_t opcode = at[0];
      Instruction& out = *instruction;
      int32_t length = 1;
      int64_t value = 0;
      switch (GetInstructionType(opcode)) {
        case InstructionType::NoOperand:
          break;
        case InstructionType::ByteValue:
          value = static_cast<int8_t>(at[1]);
          length = 2;
          break;
        case InstructionType::ShortValue:
        case InstructionType::BranchOffset16:
          value = static_cast<int16_t>(static_cast<uint16_t>((at[1] << 8) | at[2]));
          length = 3;
          break;
        case InstructionType::LocalIndex:
        case InstructionType::ConstantIndex8:
          value = at[1];
          length = 2;
          break;
        case InstructionType::ImplicitLocalIndex: {
          const bool is_load = opcode < kIstore0Opcode;
          const int index = opcode - (is_load ? kIload0Opcode : kIstore0Opcode);
          out.opcode = static_cast<uint8_t>((is_load ? kIloadOpcode : kIstoreOpcode) + index / 4);
          out.offset = offset;
          out.operand.value = index % 4;
          out.next_instruction_offset = offset + 1;
          return true;
        }
        case InstructionType::Iinc:
          value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int8_t>(at[2])) *
                                           65536u +
                                       at[1]);
          length = 3;
          break;
        default:
          return DecodeInstructionSlow(offset, instruction);
      }
      out.opcode = opcode;
      out.offset = offset;
      out.operand.value = value;
      out.next_instruction_offset = offset + length;
      return true;
    }
    // An instruction that reads nothing but the code bytes, decoded ahead of time:
    // DecodeInstruction at its offset gives this opcode, operand value and next offset. Instructions that name a
    // constant-pool entry or hold a switch table, and offsets that do not decode, are not plain:
    // the interpreter decodes those at each use, so their entries are still fetched from the
    // constant pool every time.
    struct Step {
      uint8_t opcode = 0;
      bool plain = false;
      int32_t value = 0;
      int32_t next_instruction_offset = 0;
    };
    // One step per byte offset of the code (null for a method without code), built on first use
    // and published by compare-and-swap, like a constant-pool entry: threads that build it at once
    // all get the first one published. It lives as long as the method.
    const Step* GetSteps() const;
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
    // The longest form DecodeInstruction reads itself: sipush, a 16-bit branch or iinc.
    static constexpr int kLongestPlainInstruction = 3;
    static constexpr uint8_t kIloadOpcode = 0x15;
    static constexpr uint8_t kIload0Opcode = 0x1a;
    static constexpr uint8_t kIstoreOpcode = 0x36;
    static constexpr uint8_t kIstore0Opcode = 0x3b;

    bool DecodeInstructionSlow(int offset, Instruction* instruction) const;

    // Owns the published steps; movable only while the methods are being indexed, before any
    // thread can see them.
    class StepsSlot {
     public:
      StepsSlot() = default;
      StepsSlot(StepsSlot&& other) noexcept
          : steps_(other.steps_.exchange(nullptr, std::memory_order_relaxed)) {}
      StepsSlot& operator=(StepsSlot&&) = delete;
      ~StepsSlot() { delete[] steps_.load(std::memory_order_relaxed); }

      std::atomic<Step*> steps_{nullptr};
    };

    ClassFile* class_file_;
    int32_t access_flags_ = -1;
    ConstantPool::Utf8Ref name_;
    ConstantPool::Utf8Ref signature_;
    std::shared_ptr<ClassIndexer::Type> return_type_;
    uint16_t max_stack_ = 0;
    uint16_t max_locals_ = 0;
    ByteSource code_;
    ByteSource exception_table_;
    mutable StepsSlot steps_;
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

namespace class_file_internal {

using InstructionTypeMap = std::array<ClassFile::InstructionType, 256>;

// The operand layout of every opcode; those of no range below have none.
constexpr InstructionTypeMap BuildInstructionTypeMap() {
  using Type = ClassFile::InstructionType;
  struct OpcodeRange {
    uint8_t first;
    uint8_t last;
    Type type;
  };
  constexpr OpcodeRange kRanges[] = {
      {0x10, 0x10, Type::ByteValue},             // bipush
      {0xbc, 0xbc, Type::ByteValue},             // newarray
      {0x11, 0x11, Type::ShortValue},            // sipush
      {0x15, 0x19, Type::LocalIndex},            // iload .. aload
      {0x36, 0x3a, Type::LocalIndex},            // istore .. astore
      {0xa9, 0xa9, Type::LocalIndex},            // ret
      {0x1a, 0x2d, Type::ImplicitLocalIndex},    // iload_0 .. aload_3
      {0x3b, 0x4e, Type::ImplicitLocalIndex},    // istore_0 .. astore_3
      {0xbb, 0xbb, Type::ClassIndex},            // new
      {0xbd, 0xbd, Type::ClassIndex},            // anewarray
      {0xc0, 0xc1, Type::ClassIndex},            // checkcast, instanceof
      {0xb2, 0xb5, Type::FieldIndex},            // getstatic .. putfield
      {0xb6, 0xb8, Type::MethodIndex},           // invokevirtual .. invokestatic
      {0xb9, 0xb9, Type::InterfaceMethodIndex},  // invokeinterface
      {0xba, 0xba, Type::InvokeDynamic},         // invokedynamic
      {0x99, 0xa8, Type::BranchOffset16},        // ifeq .. jsr
      {0xc6, 0xc7, Type::BranchOffset16},        // ifnull, ifnonnull
      {0xc8, 0xc9, Type::BranchOffset32},        // goto_w, jsr_w
      {0x12, 0x12, Type::ConstantIndex8},        // ldc
      {0x13, 0x14, Type::ConstantIndex16},       // ldc_w, ldc2_w
      {0x84, 0x84, Type::Iinc},                  // iinc
      {0xaa, 0xaa, Type::TableSwitch},           // tableswitch
      {0xab, 0xab, Type::LookupSwitch},          // lookupswitch
      {0xc5, 0xc5, Type::MultiANewArray},        // multianewarray
      {0xc4, 0xc4, Type::Wide},                  // wide
  };
  InstructionTypeMap map{};
  for (auto& type : map) type = Type::NoOperand;
  for (const OpcodeRange& range : kRanges) {
    for (int opcode = range.first; opcode <= range.last; ++opcode) map[opcode] = range.type;
  }
  return map;
}

// Built at compile time, so there is nothing to initialise when several threads first decode.
inline constexpr InstructionTypeMap kInstructionTypeMap = BuildInstructionTypeMap();

}  // namespace class_file_internal

inline ClassFile::InstructionType ClassFile::Method::GetInstructionType(uint8_t opcode) {
  return class_file_internal::kInstructionTypeMap[opcode];
}

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_FILE_H_
