// Fuzz target: the bytecode disassembler against a decoder written from the instruction set.
//
// Input: one byte of choices, then the rest. Bit 0 of the choices picks the form of the rest:
//   0: a two-byte big-endian pool length, that many bytes of constant pool (fewer when the input
//      ends), and the rest as the method's code. The pool's count is the one its entries add up
//      to, changed by -1 or +1 now and then (bits 1 to 3). The pool and the code are heap blocks of
//      exactly their size, so that a read past either end is seen by the address checker.
//   1: the rest are the choices of an assembler that writes instructions of every opcode against
//      a fixed pool of every kind of constant: switches at every alignment with arbitrary padding
//      bytes, wide forms, operands of any value; bit 1 cuts the last instruction short.
// The pool index must be the reference walk's (entry sizes by tag, 8-byte constants taking two
// indexes); a pool that does not add up gives exactly the pool error; otherwise the listing must
// be the reference decoder's, line by line: the offset right-aligned in 6, the mnemonic and its
// operands, a constant as "#i; // " and its text, switch cases on lines of their own, and one
// "truncated instruction" line where an instruction runs past the end. The fixed pool's constants
// print as the header's format gives them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "testing/fuzz_log.h"
#include "vurevured/java/agent/disasm_bytecode.h"

namespace {

using vurevured_java_agent::disasm_bytecode::DisassembleBytecode;
using vurevured_java_agent::disasm_bytecode::IndexConstantPool;
using vurevured_java_agent::disasm_bytecode::PrintConstant;

// How an instruction's operands are laid out and shown.
enum class Form {
  kNone,        // no operand
  kByte,        // a signed byte
  kShort,       // a signed 16-bit value
  kLocal,       // an unsigned byte: a local variable (or ret's)
  kLdc,         // a one-byte pool index
  kPool,        // a two-byte pool index
  kIinc,        // a local variable byte and a signed byte
  kBranch,      // a signed 16-bit offset from the instruction
  kBranchWide,  // a signed 32-bit offset from the instruction
  kInterface,   // a two-byte pool index, a count byte and a zero byte
  kDynamic,     // a two-byte pool index and two zero bytes
  kMultiArray,  // a two-byte pool index and a dimension byte
  kNewArray,    // an array type byte
  kTable,       // tableswitch
  kLookup,      // lookupswitch
  kWide,        // wide
};

struct Instruction {
  const char* name;
  Form form;
};

// The instruction set, by opcode.
constexpr Instruction kInstructions[] = {
    {"nop", Form::kNone},           {"aconst_null", Form::kNone},    {"iconst_m1", Form::kNone},
    {"iconst_0", Form::kNone},      {"iconst_1", Form::kNone},       {"iconst_2", Form::kNone},
    {"iconst_3", Form::kNone},      {"iconst_4", Form::kNone},       {"iconst_5", Form::kNone},
    {"lconst_0", Form::kNone},      {"lconst_1", Form::kNone},       {"fconst_0", Form::kNone},
    {"fconst_1", Form::kNone},      {"fconst_2", Form::kNone},       {"dconst_0", Form::kNone},
    {"dconst_1", Form::kNone},      {"bipush", Form::kByte},         {"sipush", Form::kShort},
    {"ldc", Form::kLdc},            {"ldc_w", Form::kPool},          {"ldc2_w", Form::kPool},
    {"iload", Form::kLocal},        {"lload", Form::kLocal},         {"fload", Form::kLocal},
    {"dload", Form::kLocal},        {"aload", Form::kLocal},         {"iload_0", Form::kNone},
    {"iload_1", Form::kNone},       {"iload_2", Form::kNone},        {"iload_3", Form::kNone},
    {"lload_0", Form::kNone},       {"lload_1", Form::kNone},        {"lload_2", Form::kNone},
    {"lload_3", Form::kNone},       {"fload_0", Form::kNone},        {"fload_1", Form::kNone},
    {"fload_2", Form::kNone},       {"fload_3", Form::kNone},        {"dload_0", Form::kNone},
    {"dload_1", Form::kNone},       {"dload_2", Form::kNone},        {"dload_3", Form::kNone},
    {"aload_0", Form::kNone},       {"aload_1", Form::kNone},        {"aload_2", Form::kNone},
    {"aload_3", Form::kNone},       {"iaload", Form::kNone},         {"laload", Form::kNone},
    {"faload", Form::kNone},        {"daload", Form::kNone},         {"aaload", Form::kNone},
    {"baload", Form::kNone},        {"caload", Form::kNone},         {"saload", Form::kNone},
    {"istore", Form::kLocal},       {"lstore", Form::kLocal},        {"fstore", Form::kLocal},
    {"dstore", Form::kLocal},       {"astore", Form::kLocal},        {"istore_0", Form::kNone},
    {"istore_1", Form::kNone},      {"istore_2", Form::kNone},       {"istore_3", Form::kNone},
    {"lstore_0", Form::kNone},      {"lstore_1", Form::kNone},       {"lstore_2", Form::kNone},
    {"lstore_3", Form::kNone},      {"fstore_0", Form::kNone},       {"fstore_1", Form::kNone},
    {"fstore_2", Form::kNone},      {"fstore_3", Form::kNone},       {"dstore_0", Form::kNone},
    {"dstore_1", Form::kNone},      {"dstore_2", Form::kNone},       {"dstore_3", Form::kNone},
    {"astore_0", Form::kNone},      {"astore_1", Form::kNone},       {"astore_2", Form::kNone},
    {"astore_3", Form::kNone},      {"iastore", Form::kNone},        {"lastore", Form::kNone},
    {"fastore", Form::kNone},       {"dastore", Form::kNone},        {"aastore", Form::kNone},
    {"bastore", Form::kNone},       {"castore", Form::kNone},        {"sastore", Form::kNone},
    {"pop", Form::kNone},           {"pop2", Form::kNone},           {"dup", Form::kNone},
    {"dup_x1", Form::kNone},        {"dup_x2", Form::kNone},         {"dup2", Form::kNone},
    {"dup2_x1", Form::kNone},       {"dup2_x2", Form::kNone},        {"swap", Form::kNone},
    {"iadd", Form::kNone},          {"ladd", Form::kNone},           {"fadd", Form::kNone},
    {"dadd", Form::kNone},          {"isub", Form::kNone},           {"lsub", Form::kNone},
    {"fsub", Form::kNone},          {"dsub", Form::kNone},           {"imul", Form::kNone},
    {"lmul", Form::kNone},          {"fmul", Form::kNone},           {"dmul", Form::kNone},
    {"idiv", Form::kNone},          {"ldiv", Form::kNone},           {"fdiv", Form::kNone},
    {"ddiv", Form::kNone},          {"irem", Form::kNone},           {"lrem", Form::kNone},
    {"frem", Form::kNone},          {"drem", Form::kNone},           {"ineg", Form::kNone},
    {"lneg", Form::kNone},          {"fneg", Form::kNone},           {"dneg", Form::kNone},
    {"ishl", Form::kNone},          {"lshl", Form::kNone},           {"ishr", Form::kNone},
    {"lshr", Form::kNone},          {"iushr", Form::kNone},          {"lushr", Form::kNone},
    {"iand", Form::kNone},          {"land", Form::kNone},           {"ior", Form::kNone},
    {"lor", Form::kNone},           {"ixor", Form::kNone},           {"lxor", Form::kNone},
    {"iinc", Form::kIinc},          {"i2l", Form::kNone},            {"i2f", Form::kNone},
    {"i2d", Form::kNone},           {"l2i", Form::kNone},            {"l2f", Form::kNone},
    {"l2d", Form::kNone},           {"f2i", Form::kNone},            {"f2l", Form::kNone},
    {"f2d", Form::kNone},           {"d2i", Form::kNone},            {"d2l", Form::kNone},
    {"d2f", Form::kNone},           {"i2b", Form::kNone},            {"i2c", Form::kNone},
    {"i2s", Form::kNone},           {"lcmp", Form::kNone},           {"fcmpl", Form::kNone},
    {"fcmpg", Form::kNone},         {"dcmpl", Form::kNone},          {"dcmpg", Form::kNone},
    {"ifeq", Form::kBranch},        {"ifne", Form::kBranch},         {"iflt", Form::kBranch},
    {"ifge", Form::kBranch},        {"ifgt", Form::kBranch},         {"ifle", Form::kBranch},
    {"if_icmpeq", Form::kBranch},   {"if_icmpne", Form::kBranch},    {"if_icmplt", Form::kBranch},
    {"if_icmpge", Form::kBranch},   {"if_icmpgt", Form::kBranch},    {"if_icmple", Form::kBranch},
    {"if_acmpeq", Form::kBranch},   {"if_acmpne", Form::kBranch},    {"goto", Form::kBranch},
    {"jsr", Form::kBranch},         {"ret", Form::kLocal},           {"tableswitch", Form::kTable},
    {"lookupswitch", Form::kLookup}, {"ireturn", Form::kNone},       {"lreturn", Form::kNone},
    {"freturn", Form::kNone},       {"dreturn", Form::kNone},        {"areturn", Form::kNone},
    {"return", Form::kNone},        {"getstatic", Form::kPool},      {"putstatic", Form::kPool},
    {"getfield", Form::kPool},      {"putfield", Form::kPool},       {"invokevirtual", Form::kPool},
    {"invokespecial", Form::kPool}, {"invokestatic", Form::kPool},
    {"invokeinterface", Form::kInterface},
    {"invokedynamic", Form::kDynamic}, {"new", Form::kPool},         {"newarray", Form::kNewArray},
    {"anewarray", Form::kPool},     {"arraylength", Form::kNone},    {"athrow", Form::kNone},
    {"checkcast", Form::kPool},     {"instanceof", Form::kPool},     {"monitorenter", Form::kNone},
    {"monitorexit", Form::kNone},   {"wide", Form::kWide},
    {"multianewarray", Form::kMultiArray},
    {"ifnull", Form::kBranch},      {"ifnonnull", Form::kBranch},    {"goto_w", Form::kBranchWide},
    {"jsr_w", Form::kBranchWide},
};
constexpr int kInstructionCount = sizeof(kInstructions) / sizeof(kInstructions[0]);
static_assert(kInstructionCount == 0xca, "opcodes 0x00 to 0xc9");
constexpr int kOpIinc = 0x84;
constexpr int kOpTableswitch = 0xaa;

constexpr char kPoolError[] = "Error occured while parsing the constant pool.\n";
constexpr int kMaxAssembledInstructions = 96;

uint32_t U16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
int32_t S32(const unsigned char* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | p[3]);
}

std::string Padded(int64_t value, int width) {
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%*lld", width, static_cast<long long>(value));
  return buffer;
}

// The pool's entry offsets by index (0 for index 0 and for the second index of an 8-byte
// constant), when its entries end exactly at its end; false otherwise.
bool ReferencePoolIndex(const unsigned char* pool, size_t length, std::vector<int32_t>* index) {
  index->assign(1, 0);
  size_t offset = 0;
  while (offset < length) {
    const int tag = pool[offset];
    size_t size = 3;  // a tag and one two-byte reference, or a tag this reader does not know
    int slots = 1;
    switch (tag) {
      case 1:  // Utf8: a two-byte length and the bytes
        if (length - offset < 3) return false;
        size = 3 + U16(pool + offset + 1);
        break;
      case 3: case 4: case 9: case 10: case 11: case 12: case 18:
        size = 5;
        break;
      case 5: case 6:  // Long, Double
        size = 9;
        slots = 2;
        break;
      case 15:  // MethodHandle: a kind byte and a reference
        size = 4;
        break;
      default:
        break;
    }
    index->push_back(static_cast<int32_t>(offset));
    if (slots == 2) index->push_back(0);
    offset += size;
  }
  return offset == length;
}

const char* ArrayTypeName(int type) {
  static constexpr const char* kNames[] = {"boolean", "char",  "float", "double",
                                           "byte",    "short", "int",   "long"};
  constexpr int kFirstType = 4;
  if (type < kFirstType || type >= kFirstType + 8) return "BOGUS TYPE";
  return kNames[type - kFirstType];
}

// The listing of `code` as the instruction set reads it; constants are named by PrintConstant.
std::string ReferenceListing(const unsigned char* pool, const std::vector<int32_t>& index,
                             const unsigned char* code, int64_t length) {
  std::string out;
  int64_t pc = 0;
  while (pc < length) {
    out += Padded(pc, 6) + ": ";
    const unsigned char* p = code + pc;
    const int64_t left = length - pc;
    const int opcode = p[0];
    std::string text;
    int64_t size = 1;
    auto constant = [&](uint32_t cp) {
      return " #" + std::to_string(cp) + "; // " +
             PrintConstant(pool, index, static_cast<int32_t>(cp));
    };
    const Form form = opcode < kInstructionCount ? kInstructions[opcode].form : Form::kNone;
    const char* name = opcode < kInstructionCount ? kInstructions[opcode].name : nullptr;
    switch (form) {
      case Form::kNone: break;
      case Form::kByte: case Form::kLocal: case Form::kLdc: case Form::kNewArray: size = 2; break;
      case Form::kShort: case Form::kPool: case Form::kIinc: case Form::kBranch: size = 3; break;
      case Form::kMultiArray: size = 4; break;
      case Form::kBranchWide: case Form::kInterface: case Form::kDynamic: size = 5; break;
      case Form::kTable: case Form::kLookup: {
        // The values start at the first multiple of four after the opcode.
        const int64_t values = (pc / 4 + 1) * 4;
        const int64_t head = form == Form::kTable ? 12 : 8;
        size = values + head - pc;
        if (size > left) break;
        const unsigned char* v = code + values;
        int64_t cases = 0;
        if (form == Form::kTable) {
          const int64_t low = S32(v + 4);
          const int64_t high = S32(v + 8);
          cases = high >= low ? high - low + 1 : 0;
          size += 4 * cases;
          if (size > left) break;
          text = " { // " + std::to_string(low) + " to " + std::to_string(high);
          for (int64_t i = 0; i < cases; ++i) {
            text += "\n        " + Padded(low + i, 7) + ": " +
                    std::to_string(pc + S32(v + 12 + 4 * i)) + ";";
          }
        } else {
          const int32_t pairs = S32(v + 4);
          cases = pairs > 0 ? pairs : 0;
          size += 8 * cases;
          if (size > left) break;
          text = " { // " + std::to_string(pairs);
          for (int64_t i = 0; i < cases; ++i) {
            const unsigned char* pair = v + 8 + 8 * i;
            text += "\n        " + Padded(S32(pair), 7) + ": " +
                    std::to_string(pc + S32(pair + 4)) + ";";
          }
        }
        text += "\n        default: " + std::to_string(pc + S32(v)) + " }";
        break;
      }
      case Form::kWide: {
        size = 2;
        if (size > left) break;
        const int modified = p[1];
        if (modified >= kInstructionCount) {
          text = "OPC_WIDE followed by invalid bytecode, skipped";
          break;
        }
        size = modified == kOpIinc ? 6 : 4;
        if (size > left) break;
        text = std::string(kInstructions[modified].name) + " " + std::to_string(U16(p + 2));
        if (modified == kOpIinc) {
          text += ", " + std::to_string(static_cast<int16_t>(U16(p + 4)));
        }
        break;
      }
    }
    if (size > left) {
      out += "truncated instruction\n";
      return out;
    }
    if (name == nullptr) {
      text = "invalid bytecode, skipped";
    } else if (form != Form::kWide) {
      std::string operands;
      switch (form) {
        case Form::kByte: operands = " " + std::to_string(static_cast<int8_t>(p[1])); break;
        case Form::kShort:
          operands = " " + std::to_string(static_cast<int16_t>(U16(p + 1)));
          break;
        case Form::kLocal: operands = " " + std::to_string(p[1]); break;
        case Form::kLdc: operands = constant(p[1]); break;
        case Form::kPool: case Form::kDynamic: operands = constant(U16(p + 1)); break;
        case Form::kIinc:
          operands = " " + std::to_string(p[1]) + ", " + std::to_string(static_cast<int8_t>(p[2]));
          break;
        case Form::kBranch:
          operands = " " + std::to_string(pc + static_cast<int16_t>(U16(p + 1)));
          break;
        case Form::kBranchWide: operands = " " + std::to_string(pc + S32(p + 1)); break;
        case Form::kInterface: case Form::kMultiArray:
          operands = " #" + std::to_string(U16(p + 1)) + ", " + std::to_string(p[3]) + "; // " +
                     PrintConstant(pool, index, static_cast<int32_t>(U16(p + 1)));
          break;
        case Form::kNewArray: operands = std::string(" ") + ArrayTypeName(p[1]); break;
        default: break;
      }
      text = name + operands + text;
    }
    out += text + "\n";
    pc += size;
  }
  return out;
}

// A heap block of exactly the bytes.
std::unique_ptr<unsigned char[]> ExactCopy(std::string_view bytes) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// Disassembles `code` against `pool` (`count` indexes) and compares with the reference.
void CheckListing(std::string_view pool, int32_t count, std::string_view code) {
  const std::unique_ptr<unsigned char[]> pool_copy = ExactCopy(pool);
  const std::unique_ptr<unsigned char[]> code_copy = ExactCopy(code);
  std::vector<int32_t> reference_index;
  const bool adds_up = ReferencePoolIndex(pool_copy.get(), pool.size(), &reference_index) &&
                       static_cast<int64_t>(reference_index.size()) == count;
  std::vector<int32_t> index = {-1};
  const bool indexed =
      IndexConstantPool(count, static_cast<int32_t>(pool.size()), pool_copy.get(), &index);
  CHECK(indexed == adds_up) << "pool " << core::CHexEscape(pool) << " of " << count
                            << " indexes: indexed " << indexed << ", the reference " << adds_up;
  std::string listing = "before\n";
  DisassembleBytecode(&listing, count, static_cast<int32_t>(pool.size()), pool_copy.get(),
                      code_copy.get(), static_cast<int32_t>(code.size()));
  if (!indexed) {
    CHECK(listing == std::string("before\n") + kPoolError)
        << "pool " << core::CHexEscape(pool) << ": " << core::CHexEscape(listing);
    return;
  }
  CHECK(index == reference_index) << "pool " << core::CHexEscape(pool) << " indexed otherwise";
  // Every constant prints, whatever its entries refer to.
  for (int32_t i = -1; i <= count + 1; ++i) PrintConstant(pool_copy.get(), index, i);
  const std::string expected =
      "before\n" + ReferenceListing(pool_copy.get(), index, code_copy.get(),
                                    static_cast<int64_t>(code.size()));
  if (listing == expected) return;
  size_t at = 0;
  while (at < listing.size() && at < expected.size() && listing[at] == expected[at]) ++at;
  const size_t line = listing.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  CHECK(false) << "code " << core::CHexEscape(code) << "\nlisting from "
               << core::CHexEscape(listing.substr(from, 200)) << "\nreference from "
               << core::CHexEscape(expected.substr(from, 200));
}

// The input's bytes one by one; 0 once they are used up.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  uint8_t Next() { return at_ < bytes_.size() ? static_cast<uint8_t>(bytes_[at_++]) : 0; }
  bool Done() const { return at_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// A constant pool in class-file layout, built entry by entry.
class Pool {
 public:
  void Utf8(std::string_view text) {
    Put(1);
    Put16(static_cast<uint32_t>(text.size()));
    bytes_.append(text);
    ++count_;
  }
  void Entry(int tag, std::initializer_list<uint32_t> refs) {
    Put(tag);
    for (uint32_t ref : refs) Put16(ref);
    ++count_;
  }
  void Bits32(int tag, uint32_t bits) {
    Put(tag);
    Put32(bits);
    ++count_;
  }
  void Bits64(int tag, uint64_t bits) {
    Put(tag);
    Put32(static_cast<uint32_t>(bits >> 32));
    Put32(static_cast<uint32_t>(bits));
    count_ += 2;
  }
  void MethodHandle(int kind, uint32_t ref) {
    Put(15);
    Put(kind);
    Put16(ref);
    ++count_;
  }
  const std::string& bytes() const { return bytes_; }
  int32_t count() const { return count_; }

 private:
  void Put(uint32_t byte) { bytes_.push_back(static_cast<char>(byte & 0xff)); }
  void Put16(uint32_t value) {
    Put(value >> 8);
    Put(value);
  }
  void Put32(uint32_t value) {
    Put16(value >> 16);
    Put16(value);
  }
  std::string bytes_;
  int32_t count_ = 1;
};

template <typename T>
uint64_t Bits(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(value));
  return bits;
}

constexpr const char* kAssemblerPoolTexts[] = {
    "#<Tag out of range>",
    "com/example/Shapes",
    "com.example.Shapes",
    "area",
    "(ILjava/lang/String;)D",
    "area : double (int, java.lang.String)",
    "Method=com.example.Shapes.area : double (int, java.lang.String)",
    "count",
    "[J",
    "count : long[]",
    "Field=com.example.Shapes.count : long[]",
    "java/util/List",
    "java.util.List",
    "size",
    "()I",
    "size : int ()",
    "Interface Method=java.util.List.size : int ()",
    "Invoke Dynamic 3: size : int ()",
    "int -7",
    "float 1.500000e+00",
    "long 1234567890123l",
    "#<bad reference>",
    "double -2.500000e+00",
    "#<bad reference>",
    "string \"area\"",
    ("Method Handle REF_invokeStatic Method=com.example.Shapes.area : double (int, "
     "java.lang.String)"),
    "()I",
    "[[Ljava/lang/Object;",
    "[[Ljava.lang.Object;",
    "Unexpected Method Handle reference kind 12",
    "#<unknown tag 19>",
    "#<Tag out of range>",
};
constexpr int kAssemblerPoolIndexes =
    sizeof(kAssemblerPoolTexts) / sizeof(kAssemblerPoolTexts[0]);

// The assembler's pool: one constant of each kind; kAssemblerPoolTexts gives their texts, and one
// index past the end.
const Pool& AssemblerPool() {
  static const Pool* pool = [] {
    auto* p = new Pool;
    p->Utf8("com/example/Shapes");            // 1
    p->Entry(7, {1});                         // 2 Class
    p->Utf8("area");                          // 3
    p->Utf8("(ILjava/lang/String;)D");        // 4
    p->Entry(12, {3, 4});                     // 5 NameAndType
    p->Entry(10, {2, 5});                     // 6 Methodref
    p->Utf8("count");                         // 7
    p->Utf8("[J");                            // 8
    p->Entry(12, {7, 8});                     // 9 NameAndType
    p->Entry(9, {2, 9});                      // 10 Fieldref
    p->Utf8("java/util/List");                // 11
    p->Entry(7, {11});                        // 12 Class
    p->Utf8("size");                          // 13
    p->Utf8("()I");                           // 14
    p->Entry(12, {13, 14});                   // 15 NameAndType
    p->Entry(11, {12, 15});                   // 16 InterfaceMethodref
    p->Entry(18, {3, 15});                    // 17 InvokeDynamic
    p->Bits32(3, static_cast<uint32_t>(-7));  // 18 Integer
    p->Bits32(4, static_cast<uint32_t>(Bits(1.5f)));  // 19 Float
    p->Bits64(5, 1234567890123);              // 20, 21 Long
    p->Bits64(6, Bits(-2.5));                 // 22, 23 Double
    p->Entry(8, {3});                         // 24 String
    p->MethodHandle(6, 6);                    // 25
    p->Entry(16, {14});                       // 26 MethodType
    p->Utf8("[[Ljava/lang/Object;");          // 27
    p->Entry(7, {27});                        // 28 Class
    p->MethodHandle(12, 6);                   // 29
    p->Entry(19, {1});                        // 30 a tag of the module system
    return p;
  }();
  return *pool;
}

void CheckAssemblerPool() {
  static const bool checked = [] {
    const Pool& pool = AssemblerPool();
    CHECK(pool.count() + 1 == kAssemblerPoolIndexes);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pool.bytes().data());
    std::vector<int32_t> index;
    CHECK(IndexConstantPool(pool.count(), static_cast<int32_t>(pool.bytes().size()), bytes,
                            &index));
    for (int32_t i = 0; i < kAssemblerPoolIndexes; ++i) {
      const std::string text = PrintConstant(bytes, index, i);
      CHECK(text == kAssemblerPoolTexts[i])
          << "constant " << i << " prints " << core::CHexEscape(text) << ", not "
          << kAssemblerPoolTexts[i];
    }
    return true;
  }();
  (void)checked;
}

// A pool index: mostly one of the pool's, now and then any 16-bit value.
uint32_t PoolIndex(Choices* choices) {
  const uint8_t choice = choices->Next();
  if (choice < 0xf0) return choice % kAssemblerPoolIndexes;
  return (uint32_t{choices->Next()} << 8) | choices->Next();
}

void Put16(std::string* code, uint32_t value) {
  code->push_back(static_cast<char>(value >> 8 & 0xff));
  code->push_back(static_cast<char>(value & 0xff));
}
void Put32(std::string* code, int64_t value) {
  const auto bits = static_cast<uint32_t>(value);
  Put16(code, bits >> 16);
  Put16(code, bits & 0xffff);
}
void PutBytes(std::string* code, Choices* choices, int count) {
  for (int i = 0; i < count; ++i) code->push_back(static_cast<char>(choices->Next()));
}

// Appends one instruction the choices pick.
void Assemble(Choices* choices, std::string* code) {
  const int opcode = choices->Next();
  code->push_back(static_cast<char>(opcode));
  if (opcode >= kInstructionCount) return;
  switch (kInstructions[opcode].form) {
    case Form::kNone: break;
    case Form::kByte: case Form::kLocal: case Form::kNewArray: PutBytes(code, choices, 1); break;
    case Form::kLdc: code->push_back(static_cast<char>(PoolIndex(choices) & 0xff)); break;
    case Form::kShort: case Form::kIinc: case Form::kBranch: PutBytes(code, choices, 2); break;
    case Form::kBranchWide: PutBytes(code, choices, 4); break;
    case Form::kPool: Put16(code, PoolIndex(choices)); break;
    case Form::kInterface: case Form::kDynamic: case Form::kMultiArray:
      Put16(code, PoolIndex(choices));
      PutBytes(code, choices, kInstructions[opcode].form == Form::kMultiArray ? 1 : 2);
      break;
    case Form::kTable: case Form::kLookup: {
      // Padding of any bytes up to a multiple of four, then the values.
      while (code->size() % 4 != 0) PutBytes(code, choices, 1);
      const int32_t default_offset = static_cast<int8_t>(choices->Next());
      Put32(code, default_offset);
      const int cases = choices->Next() % 6;
      if (opcode == kOpTableswitch) {
        const int32_t low = static_cast<int8_t>(choices->Next());
        // No cases: a high below the low.
        const int32_t high = cases == 0 ? low - 1 - choices->Next() % 3 : low + cases - 1;
        Put32(code, low);
        Put32(code, high);
        for (int i = 0; i < cases; ++i) {
          const uint32_t high_byte = choices->Next();
          Put32(code, static_cast<int16_t>(high_byte << 8 | choices->Next()));
        }
      } else {
        Put32(code, cases);
        for (int i = 0; i < cases; ++i) {
          PutBytes(code, choices, 4);
          Put32(code, static_cast<int8_t>(choices->Next()));
        }
      }
      break;
    }
    case Form::kWide: {
      // A load, a store, ret or iinc; now and then an invalid opcode.
      static constexpr uint8_t kWidened[] = {0x15, 0x16, 0x17, 0x18, 0x19, 0x36, 0x37, 0x38,
                                             0x39, 0x3a, 0xa9, 0x84, 0x84, 0xca, 0xff};
      const uint8_t modified = kWidened[choices->Next() % sizeof(kWidened)];
      code->push_back(static_cast<char>(modified));
      if (modified >= kInstructionCount) break;
      PutBytes(code, choices, modified == kOpIinc ? 4 : 2);
      break;
    }
  }
}

void CheckAssembled(uint8_t flags, std::string_view rest) {
  CheckAssemblerPool();
  Choices choices(rest);
  std::string code;
  size_t last = 0;
  for (int i = 0; i < kMaxAssembledInstructions && !choices.Done(); ++i) {
    last = code.size();
    Assemble(&choices, &code);
  }
  // Cut the last instruction short, keeping its opcode.
  const bool cut = (flags & 2) != 0 && code.size() - last >= 2;
  if (cut) code.resize(last + 1 + choices.Next() % (code.size() - last - 1));
  const Pool& pool = AssemblerPool();
  CheckListing(pool.bytes(), pool.count(), code);
  if (cut) {
    std::string listing;
    DisassembleBytecode(&listing, pool.count(), static_cast<int32_t>(pool.bytes().size()),
                        reinterpret_cast<const unsigned char*>(pool.bytes().data()),
                        reinterpret_cast<const unsigned char*>(code.data()),
                        static_cast<int32_t>(code.size()));
    const std::string tail = Padded(static_cast<int64_t>(last), 6) + ": truncated instruction\n";
    CHECK(listing.size() >= tail.size() &&
          listing.compare(listing.size() - tail.size(), tail.size(), tail) == 0)
        << "code " << core::CHexEscape(code) << " cut at " << code.size() << ": "
        << core::CHexEscape(listing);
  }
}

void CheckRaw(uint8_t flags, std::string_view rest) {
  if (rest.size() < 2) return;
  const size_t wanted = U16(reinterpret_cast<const unsigned char*>(rest.data()));
  rest.remove_prefix(2);
  const std::string_view pool = rest.substr(0, wanted);
  const std::string_view code = rest.substr(pool.size());
  std::vector<int32_t> index;
  const bool adds_up = ReferencePoolIndex(reinterpret_cast<const unsigned char*>(pool.data()),
                                          pool.size(), &index);
  int32_t count = adds_up ? static_cast<int32_t>(index.size()) : 1 + (flags >> 4);
  const int change = (flags >> 1) & 7;
  if (change == 1) count -= 1;
  if (change == 2) count += 1;
  CheckListing(pool, count, code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pool error is logged at INFO; only this program's own failures go to standard error.
  testing::QuietFuzzLog();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    CheckRaw(data[0], rest);
  } else {
    CheckAssembled(data[0], rest);
  }
  return 0;
}
