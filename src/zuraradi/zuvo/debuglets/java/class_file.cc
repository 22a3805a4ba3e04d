/*
 * Reads a class file's bytes and gives access to its methods, their instructions and their
 * exception tables. Load obtains the bytes through a Java helper, and Initialize then parses the
 * constant pool, steps over interfaces and fields, and loads the methods in file order. A method
 * keeps ranges of the class bytes; its instructions are decoded on demand, with simple ones also
 * available from a table built at first use. Reads are checked through the byte source's error
 * flag, often once after a group of reads, so values read before that check are provisional.
 */
#include "zuraradi/zuvo/debuglets/java/class_file.h"

#include <limits>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {
namespace {

using InstructionType = ClassFile::InstructionType;

constexpr int kMajorVersionOffset = 6;
constexpr int kClassFileHeaderBytes = 8;
// Access flags, name index, descriptor index and attribute count, two bytes each. Fields have the
// same layout, so the field walk uses it too.
constexpr int kMethodInfoHeaderBytes = 8;
// A two-byte name index and a four-byte length, which does not include these six bytes.
constexpr int kAttributeHeaderBytes = 6;
constexpr char kCodeAttributeName[] = "Code";

constexpr uint8_t kLdcOpcode = 0x12;
constexpr uint8_t kIincOpcode = 0x84;

// The switch padding: the operands start at the next multiple of 4 after the opcode.
int64_t SwitchOperandsStart(int64_t offset) { return offset + 4 - offset % 4; }

constexpr uint8_t kIloadOpcode = 0x15;
constexpr uint8_t kAloadOpcode = 0x19;
constexpr uint8_t kIstoreOpcode = 0x36;
constexpr uint8_t kAstoreOpcode = 0x3a;
constexpr uint8_t kRetOpcode = 0xa9;

// The opcodes that may follow wide.
bool IsWidenable(uint8_t opcode) {
  return (opcode >= kIloadOpcode && opcode <= kAloadOpcode) ||
         (opcode >= kIstoreOpcode && opcode <= kAstoreOpcode) || opcode == kRetOpcode ||
         opcode == kIincOpcode;
}

// Offsets are computed in 64 bits and tested here before they are narrowed.
bool FitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

std::unique_ptr<ClassFile> ClassFile::Load(ClassIndexer* class_indexer, jclass cls) {
  // Stays empty when the lookup is absent or throws. Initialize then refuses it for being shorter
  // than the header, so those failures also end in a null result.
  std::string data;
  jniproxy::ClassPathLookupClass* lookup = jniproxy::ClassPathLookup();
  if (lookup == nullptr) {
    LOG(ERROR) << "JvmInternals not initialized";
  } else {
    ExceptionOr<std::string> bytes = lookup->readClassFile(cls);
    if (bytes.HasException()) {
      bytes.LogException();
      bytes.ReleaseException();  // deletes its local reference
    } else {
      data = bytes.Release();
    }
  }
  auto class_file = std::make_unique<ClassFile>(class_indexer, std::move(data));
  if (!class_file->Initialize()) return nullptr;
  return class_file;
}

ClassFile::ClassFile(ClassIndexer* class_indexer, std::string data)
    : data_(std::move(data)), class_indexer_(class_indexer), constant_pool_(class_indexer) {}

bool ClassFile::Initialize() {
  // Offsets into the class are kept as int, so the size has to fit one.
  if (data_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  ByteSource source = bytes();
  if (source.size() < kClassFileHeaderBytes) return false;
  const auto major_version = static_cast<int16_t>(source.ReadUInt16BE(kMajorVersionOffset));
  if (major_version > kMaxMajorVersion) {
    LOG(ERROR) << "Unsupported class file version " << major_version;
    return false;
  }
  int end = 0;
  if (!constant_pool_.Initialize(source, &end)) return false;
  // IndexMethods and GetClass measure from this offset, so it must be set before either runs.
  constant_pool_end_ = end;
  if (!IndexMethods()) return false;

  if (static_cast<int64_t>(constant_pool_end_) + 4 <= source.size()) {
    const ConstantPool::ClassRef* this_class = GetClass();
    // A class entry that does not resolve leaves class_signature_ unset here but does not fail the
    // load.
    if (this_class != nullptr) {
      class_signature_ = JSignature{JType::Object, this_class->type->GetSignature()};
    }
  }
  return true;
}

const ConstantPool::ClassRef* ClassFile::GetClass() {
  ByteSource source = bytes();
  // The two bytes skipped are the class access flags.
  const uint16_t this_class = source.ReadUInt16BE(static_cast<int64_t>(constant_pool_end_) + 2);
  if (source.error()) return nullptr;
  return constant_pool_.GetClass(this_class);
}

const ClassFile::Method* ClassFile::FindMethod(bool is_static, const std::string& name,
                                               const std::string& signature) const {
  for (const Method& method : methods_) {
    // Static and instance methods are told apart, so a match on name and signature alone is not
    // enough. The result points into methods_ and lives no longer than that vector's elements.
    if (method.is_static() == is_static && method.name().view() == name &&
        method.signature().view() == signature) {
      return &method;
    }
  }
  return nullptr;
}

// Walks the variable-length parts between the pool and the methods. With the pool ending at 100
// and two interfaces, the interface count is at 106, the field count at 112 and the first field at
// 114.
bool ClassFile::CalculateMethodsOffset(int* offset) const {
  ByteSource source = bytes();
  int64_t position = static_cast<int64_t>(constant_pool_end_) + 6;  // flags, this, super
  const uint16_t interfaces_count = source.ReadUInt16BE(position);
  position += 2 + 2 * static_cast<int64_t>(interfaces_count);
  const uint16_t fields_count = source.ReadUInt16BE(position);
  position += 2;
  // Both loops also stop at a read error, so a large count in truncated bytes does not keep them
  // running.
  for (int field = 0; field < fields_count && !source.error(); ++field) {
    const uint16_t attributes_count = source.ReadUInt16BE(position + 6);
    position += kMethodInfoHeaderBytes;
    for (int attribute = 0; attribute < attributes_count && !source.error(); ++attribute) {
      // The length is read relative to the old position, before the addition. An attribute with 3
      // bytes of content advances by 9.
      position += kAttributeHeaderBytes + static_cast<int64_t>(source.ReadUInt32BE(position + 2));
    }
  }
  // Skipping a length reads nothing, so the position can pass the end without a read error. The
  // comparison catches that and also keeps the cast to int in range.
  if (source.error() || position > source.size()) return false;
  *offset = static_cast<int>(position);
  return true;
}

bool ClassFile::IndexMethods() {
  int offset = 0;
  if (!CalculateMethodsOffset(&offset)) {
    LOG(ERROR) << "Failed to calculate offset to class methods";
    return false;
  }
  ByteSource source = bytes();
  const uint16_t methods_count = source.ReadUInt16BE(offset);
  if (source.error()) return false;
  offset += 2;
  methods_.reserve(methods_count);
  for (int i = 0; i < methods_count; ++i) {
    Method method(this);
    int size = 0;
    // The size reported here is the only way to find the next method, so one that fails to load
    // ends the indexing.
    if (!method.Load(offset, &size)) {
      LOG(ERROR) << "Failed to load method " << i;
      return false;
    }
    methods_.push_back(std::move(method));
    offset += size;
  }
  return true;
}

// Reads one method_info at the offset and reports its full length. On failure the size is 0 and
// some fields may already be set, so the object must be dropped, as IndexMethods does.
bool ClassFile::Method::Load(int offset, int* size) {
  *size = 0;
  ByteSource source = class_file_->bytes();
  ConstantPool* pool = class_file_->constant_pool();
  const uint16_t access_flags = source.ReadUInt16BE(offset);
  const uint16_t name_index = source.ReadUInt16BE(static_cast<int64_t>(offset) + 2);
  const uint16_t descriptor_index = source.ReadUInt16BE(static_cast<int64_t>(offset) + 4);
  if (source.error()) return false;
  const ConstantPool::Utf8Ref* name = pool->GetUtf8(name_index);
  const ConstantPool::Utf8Ref* descriptor = pool->GetUtf8(descriptor_index);
  if (name == nullptr || descriptor == nullptr) return false;

  JMethodSignature parsed;
  // The whole descriptor must parse, though only the return type is kept from the result.
  if (!ParseJMethodSignature(descriptor->str(), &parsed)) {
    LOG(ERROR) << "Failed to parse method signature " << descriptor->view();
    return false;
  }
  ClassIndexer* indexer = class_file_->class_indexer();
  return_type_ = parsed.return_type.type == JType::Object
                     ? indexer->GetReference(parsed.return_type.object_signature)
                     : indexer->GetPrimitiveType(parsed.return_type.type);
  if (return_type_ == nullptr) {
    LOG(ERROR) << "Invalid method return type";
    return false;
  }

  const uint16_t attributes_count = source.ReadUInt16BE(static_cast<int64_t>(offset) + 6);
  int64_t length = kMethodInfoHeaderBytes;
  for (int attribute = 0; attribute < attributes_count && !source.error(); ++attribute) {
    // Start of this attribute: name index at p, length at p + 2, content from p + 6.
    const int64_t p = offset + length;
    const ConstantPool::Utf8Ref* attribute_name = pool->GetUtf8(source.ReadUInt16BE(p));
    if (attribute_name == nullptr) return false;
    const int64_t attribute_length = source.ReadUInt32BE(p + 2);
    // Other attributes are only stepped over, so a method without Code gets no code range.
    if (attribute_name->view() == kCodeAttributeName) {
      max_stack_ = source.ReadUInt16BE(p + 6);
      max_locals_ = source.ReadUInt16BE(p + 8);
      const int64_t code_length = source.ReadUInt32BE(p + 10);
      code_ = source.SubRange(p + 14, code_length);
      // The exception table follows the code: with 5 code bytes its count is at p + 19 and its
      // entries start at p + 21.
      const int64_t table_length = source.ReadUInt16BE(p + 14 + code_length);
      exception_table_ =
          source.SubRange(p + 16 + code_length, kTryCatchBlockBytes * table_length);
    }
    // Advances by the declared attribute length, whatever the code and table lengths inside it
    // say.
    length += kAttributeHeaderBytes + attribute_length;
  }
  // An attribute may not reach past the class bytes, which also keeps the length in range.
  if (source.error() || offset + length > source.size()) return false;
  access_flags_ = access_flags;
  name_ = *name;
  signature_ = *descriptor;
  *size = static_cast<int>(length);
  return true;
}

Nullable<ClassFile::Instruction> ClassFile::Method::GetInstruction(int offset) const {
  Nullable<Instruction> decoded;
  // When this is false the value may be partly filled and must not be used.
  decoded.has_value = DecodeInstruction(offset, &decoded.value);
  return decoded;
}

// Decodes the instruction at the offset, reducing several encodings of the same operation to one
// opcode and operand. Each case sets the operand and the offset that follows; the error check at
// the end covers reads that a case did not check itself. On failure the output may be partly
// written.
bool ClassFile::Method::DecodeInstructionSlow(int offset, Instruction* out) const {
  ByteSource code = code_;  // a copy of our own: reads set its error flag
  ConstantPool* pool = class_file_->constant_pool();
  const int64_t at = offset;
  Instruction& instruction = *out;
  instruction.offset = offset;
  instruction.operand.value = 0;
  instruction.opcode = code.ReadUInt8(at);
  int64_t next = at + 1;
  Instruction::Operand& operand = instruction.operand;
  switch (GetInstructionType(instruction.opcode)) {
    case InstructionType::NoOperand:
      break;
    case InstructionType::ByteValue:
      // Signed: the byte FF gives -1.
      operand.value = static_cast<int8_t>(code.ReadUInt8(at + 1));
      next = at + 2;
      break;
    case InstructionType::ShortValue:
    case InstructionType::BranchOffset16:
      operand.value = static_cast<int16_t>(code.ReadUInt16BE(at + 1));
      next = at + 3;
      break;
    case InstructionType::LocalIndex:
    case InstructionType::ConstantIndex8:
      // Unsigned, unlike the byte value above: FF gives index 255.
      operand.value = code.ReadUInt8(at + 1);
      next = at + 2;
      break;
    case InstructionType::ImplicitLocalIndex: {
      // These opcodes come in groups of four per type, so the remainder is the local index and the
      // quotient picks the type. For aload_2 (0x2c) the distance from iload_0 (0x1a) is 18, giving
      // local 2 and opcode 0x15 + 4 = 0x19, aload.
      const bool is_load = instruction.opcode < kIstore0Opcode;
      const int index = instruction.opcode - (is_load ? kIload0Opcode : kIstore0Opcode);
      operand.value = index % 4;
      instruction.opcode =
          static_cast<uint8_t>((is_load ? kIloadOpcode : kIstoreOpcode) + index / 4);
      break;
    }
    case InstructionType::ConstantIndex16:
      operand.value = code.ReadUInt16BE(at + 1);
      // The forms with a two-byte index are reported as plain ldc, so users of the instruction
      // need only one case.
      instruction.opcode = kLdcOpcode;
      next = at + 3;
      break;
    case InstructionType::BranchOffset32:
      operand.value = static_cast<int32_t>(code.ReadUInt32BE(at + 1));
      next = at + 5;
      break;
    case InstructionType::Iinc:
      // Packs the signed constant into the upper 16 bits and the local index into the lower 16:
      // local 5 with constant -1 becomes 0xFFFF0005. Unsigned arithmetic keeps the multiplication
      // from overflowing a signed type.
      operand.value = static_cast<int32_t>(
          static_cast<uint32_t>(static_cast<int8_t>(code.ReadUInt8(at + 2))) * 65536u +
          code.ReadUInt8(at + 1));
      next = at + 3;
      break;
    case InstructionType::ClassIndex: {
      const uint16_t index = code.ReadUInt16BE(at + 1);
      // Checked before the lookup so that an index from a failed read never reaches the pool.
      if (code.error()) return false;
      operand.class_ref = pool->GetClass(index);
      if (operand.class_ref == nullptr) return false;
      next = at + 3;
      break;
    }
    case InstructionType::FieldIndex: {
      const uint16_t index = code.ReadUInt16BE(at + 1);
      if (code.error()) return false;
      operand.field_ref = pool->GetField(index);
      if (operand.field_ref == nullptr) return false;
      next = at + 3;
      break;
    }
    case InstructionType::MethodIndex:
    case InstructionType::InterfaceMethodIndex: {
      const bool is_interface =
          GetInstructionType(instruction.opcode) == InstructionType::InterfaceMethodIndex;
      const uint16_t index = code.ReadUInt16BE(at + 1);
      // The value is dropped; the read makes a truncated instruction set the error flag.
      if (is_interface) code.ReadUInt16BE(at + 3);  // count and zero byte
      if (code.error()) return false;
      operand.method_ref = pool->GetMethod(index);
      if (operand.method_ref == nullptr) return false;
      next = at + (is_interface ? 5 : 3);
      break;
    }
    case InstructionType::InvokeDynamic:
      // The call site is not resolved and the operand stays 0. The read only proves that all the
      // operand bytes are present.
      code.ReadUInt32BE(at + 1);
      next = at + 5;
      break;
    case InstructionType::MultiANewArray:
      // Reading the last byte is enough to show that the instruction is complete; neither the type
      // index nor the dimension count is kept.
      code.ReadUInt8(at + 3);
      next = at + 4;
      break;
    case InstructionType::TableSwitch: {
      // With the opcode at 5, 6 or 7 the operands start at 8; with the opcode at 8 they start at
      // 12.
      const int64_t start = SwitchOperandsStart(at);
      const int32_t default_offset = static_cast<int32_t>(code.ReadUInt32BE(start));
      const int64_t low = static_cast<int32_t>(code.ReadUInt32BE(start + 4));
      const int64_t high = static_cast<int32_t>(code.ReadUInt32BE(start + 8));
      if (code.error() || high < low) return false;
      // The bounds are 64-bit, so even the widest int32 range does not overflow. For low 3 and
      // high 5 the table has 3 offsets, 12 bytes; with operands at 8 it starts at 20 and the next
      // instruction is at 32.
      const int64_t table_bytes = 4 * (high - low + 1);
      operand.table_switch.low = static_cast<int32_t>(low);
      operand.table_switch.table = code.SubRange(start + 12, table_bytes);
      operand.table_switch.default_handler_offset = default_offset;
      next = start + 12 + table_bytes;
      break;
    }
    case InstructionType::LookupSwitch: {
      const int64_t start = SwitchOperandsStart(at);
      const int32_t default_offset = static_cast<int32_t>(code.ReadUInt32BE(start));
      const int64_t pairs = static_cast<int32_t>(code.ReadUInt32BE(start + 4));
      if (code.error() || pairs < 0) return false;
      // Each pair is a four-byte match and a four-byte offset. Two pairs with operands at 8 fill
      // bytes 16 to 31. Zero pairs are allowed and leave only the default.
      operand.lookup_switch.table = code.SubRange(start + 8, 8 * pairs);
      operand.lookup_switch.default_handler_offset = default_offset;
      next = start + 8 + 8 * pairs;
      break;
    }
    case InstructionType::Wide: {
      // Only the loads, the stores, ret and iinc have a wide form; the code bytes come from the
      // class path, not from the verified class, so any other opcode after wide does not read.
      const uint8_t widened = code.ReadUInt8(at + 1);
      if (code.error() || !IsWidenable(widened)) return false;
      const uint16_t index = code.ReadUInt16BE(at + 2);
      // The prefix disappears from the result: the instruction carries the widened opcode, and
      // only its operand and length show the difference.
      instruction.opcode = widened;
      if (widened == kIincOpcode) {
        const uint16_t constant = code.ReadUInt16BE(at + 4);
        // Same packing as the short iinc: local 300 with constant -2 becomes 0xFFFE012C.
        operand.value = static_cast<int32_t>(static_cast<uint32_t>(constant) * 65536u + index);
        next = at + 6;
      } else {
        operand.value = index;
        next = at + 4;
      }
      break;
    }
  }
  if (code.error() || !FitsInt32(next)) return false;
  instruction.next_instruction_offset = static_cast<int32_t>(next);
  return true;
}

// Returns a table with one step per code byte, built on first use and indexed by instruction
// offset, or null when there is no code. Steps not marked plain must be decoded individually.
const ClassFile::Method::Step* ClassFile::Method::GetSteps() const {
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the filled steps.
  Step* published = steps_.steps_.load(std::memory_order_acquire);
  if (published != nullptr || code_.empty()) return published;
  const int32_t size = code_.size();
  auto steps = std::make_unique<Step[]>(static_cast<size_t>(size));
  Instruction instruction;
  // Tries each byte offset, since instruction starts are not known in advance. For the bytes 11 01
  // 00, step 0 is sipush 256 with next offset 3, while steps 1 and 2 hold what those bytes would
  // mean as opcodes.
  for (int32_t offset = 0; offset < size; ++offset) {
    switch (GetInstructionType(code_.data()[offset])) {
      case InstructionType::ClassIndex:
      case InstructionType::FieldIndex:
      case InstructionType::MethodIndex:
      case InstructionType::InterfaceMethodIndex:
      case InstructionType::TableSwitch:
      case InstructionType::LookupSwitch:
        continue;  // resolved or read at each use
      default:
        break;
    }
    // Nothing else touches the constant pool, so decoding here has no effect of its own.
    if (!DecodeInstruction(offset, &instruction)) continue;
    Step& step = steps[offset];
    step.opcode = instruction.opcode;
    step.plain = true;
    // The kinds left after the switch above keep their operand as a number that fits 32 bits, so
    // the cast loses nothing.
    step.value = static_cast<int32_t>(instruction.operand.value);
    step.next_instruction_offset = instruction.next_instruction_offset;
  }
  Step* expected = nullptr;
  // Several threads may build the table at once, but one pointer is published and it is not
  // replaced here, so returned pointers stay the same for later callers.
  if (steps_.steps_.compare_exchange_strong(expected, steps.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    // Ownership passes to steps_ only after the exchange has succeeded.
    return steps.release();
  }
  return expected;  // another thread published first; ours goes
}

Nullable<ClassFile::TryCatchBlock> ClassFile::Method::GetTryCatchBlock(int index) const {
  // A copy, because reads change the error flag and this method is const.
  ByteSource table = exception_table_;
  const int64_t at = static_cast<int64_t>(index) * kTryCatchBlockBytes;
  TryCatchBlock block;
  block.start_pc = table.ReadUInt16BE(at);
  block.end_pc = table.ReadUInt16BE(at + 2);
  block.handler_pc = table.ReadUInt16BE(at + 4);
  const uint16_t catch_type = table.ReadUInt16BE(at + 6);
  // An index beyond the table ends here with an empty result, as its reads fail.
  if (table.error()) return {};
  // Catch type 0 stands for a handler that takes any exception, and catch_type is then not set. A
  // nonzero index that does not resolve gives an empty result, so it cannot be mistaken for such a
  // handler.
  if (catch_type != 0) {
    block.catch_type = class_file_->constant_pool()->GetClass(catch_type);
    if (block.catch_type == nullptr) return {};
  }
  return Nullable<TryCatchBlock>(block);
}

}  // namespace zuraradi::zuvo
