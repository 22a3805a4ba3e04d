/*
 * Builds small class files in memory with ClassBytes, parses them with ClassFile and checks what
 * its methods report. Most tests wrap a few code bytes in a one-method class through
 * ParseMethodCode, then decode at a chosen offset and compare opcode, operand and next offset. The
 * step tests hold the table from GetSteps against GetInstruction at the same offsets. The
 * remaining tests build the class themselves, to vary its version, length, method flags,
 * descriptors and exception tables. A class must get through Initialize before its methods are
 * read, and it must outlive them, since methods and table views point into it.
 */
#include "zuraradi/zuvo/debuglets/java/class_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_bytes_writer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"

namespace zuraradi::zuvo {
namespace {

using namespace std::string_literals;

using testing::ClassBytes;
using testing::ClassFileCode;
using testing::ClassFileU4;

// Keeps the indexer and the class file that points to it together. Members are built in
// declaration order and destroyed in reverse, so `indexer` has to stay above `file`: it then
// exists before the ClassFile takes its address and is still there when the ClassFile goes.
struct ParsedClass {
  explicit ParsedClass(std::string bytes) : file(&indexer, std::move(bytes)) {}
  JvmClassIndexer indexer;
  ClassFile file;
};

// A class whose one static method "m" has `code`.
std::unique_ptr<ParsedClass> ParseMethodCode(const std::string& code) {
  ClassBytes bytes;
  bytes.Method(0x0008, "m", "()V", code);
  // Held by pointer because a ClassFile can be neither copied nor moved: its methods keep its
  // address.
  auto parsed = std::make_unique<ParsedClass>(bytes.Build(61));
  REQUIRE(parsed->file.Initialize());
  // Callers index methods()[0] without a check of their own, so the count is settled here.
  REQUIRE(parsed->file.methods().size() == 1);
  return parsed;
}

TEST_CASE("Instructions decode with their normalized opcode, operand and length") {
  struct Case {
    const char* what;
    std::vector<int> code;
    int offset;
    int opcode;
    int64_t operand;
    int next;
  };
  // An iinc packs both operands into one value, (constant << 16) + index: `iinc 5 -1` gives -65536
  // + 5 = -65531. Pool indexes are unsigned, so 0xffff after ldc2_w is 65535 and not -1, while
  // immediates and branch offsets keep their sign. The goto sits at offset 3 and its operand stays
  // -3, relative to the instruction and not turned into the target 0. For invokedynamic and
  // multianewarray the value stays 0; even the dimension count 2 does not show up there.
  const Case cases[] = {
      {"nop", {0x00}, 0, 0x00, 0, 1},
      {"bipush -5", {0x10, 0xfb}, 0, 0x10, -5, 2},
      {"sipush -300", {0x11, 0xfe, 0xd4}, 0, 0x11, -300, 3},
      {"iload 7", {0x15, 7}, 0, 0x15, 7, 2},
      {"iload_3", {0x1d}, 0, 0x15, 3, 1},
      {"aload_0", {0x2a}, 0, 0x19, 0, 1},
      {"lstore_1", {0x40}, 0, 0x37, 1, 1},
      {"astore_3", {0x4e}, 0, 0x3a, 3, 1},
      {"ldc 9", {0x12, 9}, 0, 0x12, 9, 2},
      {"ldc_w 300", {0x13, 0x01, 0x2c}, 0, 0x12, 300, 3},
      {"ldc2_w 65535", {0x14, 0xff, 0xff}, 0, 0x12, 65535, 3},
      {"iinc 5 -1", {0x84, 5, 0xff}, 0, 0x84, -65531, 3},
      {"iinc 255 127", {0x84, 0xff, 0x7f}, 0, 0x84, 127 * 65536 + 255, 3},
      {"wide iload 300", {0xc4, 0x15, 0x01, 0x2c}, 0, 0x15, 300, 4},
      {"wide iinc 300 -2", {0xc4, 0x84, 0x01, 0x2c, 0xff, 0xfe}, 0, 0x84, -2 * 65536 + 300, 6},
      {"goto -3", {0x00, 0x00, 0x00, 0xa7, 0xff, 0xfd}, 3, 0xa7, -3, 6},
      {"goto_w -70000", {0xc8, 0xff, 0xfe, 0xee, 0x90}, 0, 0xc8, -70000, 5},
      {"invokedynamic", {0xba, 0, 1, 0, 0}, 0, 0xba, 0, 5},
      {"multianewarray", {0xc5, 0, 1, 2}, 0, 0xc5, 0, 4},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto parsed = ParseMethodCode(ClassFileCode(c.code));
    Nullable<ClassFile::Instruction> decoded = parsed->file.methods()[0].GetInstruction(c.offset);
    REQUIRE(decoded.has_value);
    EXPECT_EQ(decoded.value.opcode, c.opcode);
    EXPECT_EQ(decoded.value.operand.value, c.operand);
    EXPECT_EQ(decoded.value.offset, c.offset);
    EXPECT_EQ(decoded.value.next_instruction_offset, c.next);
  }
}

TEST_CASE("Instructions cut short by the end of the code decode to nothing") {
  // Most of these end a byte or two before their last operand byte. The wide iinc has five of its
  // six bytes. The tableswitch has its padding and default offset but no low or high, and the
  // lookupswitch has only three of the four default offset bytes. The invokedynamic lacks just one
  // of its two trailing zero bytes, which carry no operand but still count towards its length.
  const std::vector<int> codes[] = {
      {0x10}, {0x11, 0}, {0x13, 0}, {0xc4, 0x15, 1}, {0xc4, 0x84, 0, 1, 0}, {0xc8, 0, 0, 0},
      {0xaa, 0, 0, 0, 0, 0, 0, 0}, {0xab, 0, 0, 0, 0, 0, 0}, {0xba, 0, 1}};
  for (const std::vector<int>& code : codes) {
    CAPTURE(code.size());
    auto parsed = ParseMethodCode(ClassFileCode(code));
    EXPECT_FALSE(parsed->file.methods()[0].GetInstruction(0).has_value);
  }
  // With one byte of code, offset 1 is the first one past the end.
  auto parsed = ParseMethodCode(ClassFileCode({0x00}));
  EXPECT_FALSE(parsed->file.methods()[0].GetInstruction(1).has_value);
  EXPECT_FALSE(parsed->file.methods()[0].GetInstruction(-1).has_value);
}

TEST_CASE("wide decodes only before the loads, the stores, iinc and ret") {
  for (int opcode = 0; opcode < 256; ++opcode) {
    CAPTURE(opcode);
    // The operand bytes are long enough for the longest form: iinc reads index 1 and constant 2,
    // six bytes in all, while the loads, stores and ret read only the index and stop after four. A
    // refusal can therefore not come from code that is too short.
    const std::string code = ClassFileCode({0xc4, opcode, 0x00, 0x01, 0x00, 0x02, 0xb1});
    auto parsed = ParseMethodCode(code);
    const ClassFile::Method& method = parsed->file.methods()[0];
    const bool widenable = (opcode >= 0x15 && opcode <= 0x19) ||
                           (opcode >= 0x36 && opcode <= 0x3a) || opcode == 0x84 || opcode == 0xa9;
    const Nullable<ClassFile::Instruction> decoded = method.GetInstruction(0);
    EXPECT_EQ(decoded.has_value, widenable);
    EXPECT_EQ(method.GetSteps()[0].plain, widenable);
    if (!widenable) continue;
    EXPECT_EQ(decoded.value.opcode, opcode);
    // For iinc this is (2 << 16) + 1 = 131073; the others give the bare index 1.
    EXPECT_EQ(decoded.value.operand.value, opcode == 0x84 ? 2 * 65536 + 1 : 1);
    EXPECT_EQ(decoded.value.next_instruction_offset, opcode == 0x84 ? 6 : 4);
  }
  // wide as the last byte of the code.
  auto last = ParseMethodCode(ClassFileCode({0xc4}));
  EXPECT_FALSE(last->file.methods()[0].GetInstruction(0).has_value);
}

// The code is walked byte by byte, not instruction by instruction, so operand bytes are also tried
// as opcodes. The two ways of decoding have to agree there too, because a step exists for each
// offset of the code.
TEST_CASE("Steps match decoding at every offset and leave entry-naming instructions undecoded") {
  // bipush, sipush, iload_3, iinc, getstatic of an entry past the pool, wide iload, goto, ldc_w,
  // goto_w, a tableswitch, and a sipush cut short by the end of the code.
  std::string code = ClassFileCode({0x10, 0xfb, 0x11, 0xfe, 0xd4, 0x1d, 0x84, 5, 0xff, 0xb2, 0x7f,
                                    0x7f, 0xc4, 0x15, 0x01, 0x2c, 0xa7, 0xff, 0xf0, 0x13, 0x01,
                                    0x2c, 0xc8, 0, 0, 0, 3});
  code += '\xaa';
  while (code.size() % 4 != 0) code += '\0';
  // The tableswitch opcode lands at offset 27, so its operands begin at 28 with no padding:
  // default 100, low 0, high 0 and the single jump offset 10.
  code += ClassFileU4(100) + ClassFileU4(0) + ClassFileU4(0) + ClassFileU4(10);
  code += ClassFileCode({0x11, 0x01});
  ::testing::LogRecords log({"constant_pool.cc"});
  auto parsed = ParseMethodCode(code);
  const ClassFile::Method& method = parsed->file.methods()[0];
  const ClassFile::Method::Step* steps = method.GetSteps();
  REQUIRE(steps != nullptr);
  // A second call returns the same table, so a caller may hold on to the pointer.
  EXPECT_EQ(method.GetSteps(), steps);
  EXPECT(log.Take().empty());  // building the steps resolved no entry
  int plain = 0;
  for (int offset = 0; offset < static_cast<int>(code.size()); ++offset) {
    CAPTURE(offset);
    const ClassFile::InstructionType type =
        ClassFile::Method::GetInstructionType(static_cast<uint8_t>(code[offset]));
    // These two types are enough only because no byte of this code is the opcode of a class or
    // method instruction, a lookupswitch, an invokedynamic or a multianewarray. Code added above
    // that contains such a byte needs its type added here.
    const bool names_entry_or_table = type == ClassFile::InstructionType::FieldIndex ||
                                      type == ClassFile::InstructionType::TableSwitch;
    if (names_entry_or_table) {
      EXPECT_FALSE(steps[offset].plain);
      continue;
    }
    Nullable<ClassFile::Instruction> decoded = method.GetInstruction(offset);
    EXPECT_EQ(steps[offset].plain, decoded.has_value);
    if (!decoded.has_value || !steps[offset].plain) continue;
    ++plain;
    EXPECT_EQ(steps[offset].opcode, decoded.value.opcode);
    EXPECT_EQ(steps[offset].value, decoded.value.operand.value);
    EXPECT_EQ(steps[offset].next_instruction_offset, decoded.value.next_instruction_offset);
  }
  // Eight of the instructions laid out above have a plain step; the rest of the count comes from
  // operand bytes that decode by themselves, such as the zeros in goto_w, which read as nops. The
  // bound keeps the loop from passing with nearly everything skipped.
  EXPECT(plain >= 9);
  EXPECT_EQ(steps[0].value, -5);
  EXPECT_EQ(steps[5].opcode, 0x15);
  EXPECT_EQ(steps[6].value, -65531);
  EXPECT_EQ(steps[12].value, 300);
  // The goto at offset 16 jumps back 16, to the start of the code.
  EXPECT_EQ(steps[16].value, -16);
  EXPECT_EQ(steps[19].opcode, 0x12);
  EXPECT_FALSE(steps[code.size() - 2].plain);  // the cut-short sipush
}

TEST_CASE("A method without code has no steps") {
  ClassBytes bytes;
  // 0x0101 includes the native flag, and no code is handed to the builder, so code() is empty and
  // GetSteps has nothing to build from.
  bytes.Method(0x0101, "n", "()V");
  JvmClassIndexer indexer;
  ClassFile file(&indexer, bytes.Build(61));
  REQUIRE(file.Initialize());
  EXPECT(file.methods()[0].GetSteps() == nullptr);
}

// A tableswitch at `offset` (nops before it), default 100, low -1, high 1, offsets 10, 20, 30.
std::string TableSwitchCodeAt(int offset, int low, int high, int entries) {
  // Zero bytes serve twice: before the opcode they are nops, after it they are the padding up to
  // the next multiple of 4, counted from the start of the code. `entries` is separate from `low`
  // and `high` so that a test can write a table that does not fit its range.
  std::string code(static_cast<size_t>(offset), '\0');
  code += '\xaa';
  while (code.size() % 4 != 0) code += '\0';
  code += ClassFileU4(100) + ClassFileU4(low) + ClassFileU4(high);
  for (int i = 0; i < entries; ++i) code += ClassFileU4(10 * (i + 1));
  return code;
}

TEST_CASE("A tableswitch reads its operands after the padding at every offset") {
  struct Case {
    int offset;
    int operands;  // where the default offset lies
  };
  // Offsets 0 to 3 share the operand position 4, with three padding bytes down to none. At offset
  // 4 the opcode is followed by three padding bytes again, which puts the operands at 8.
  for (const Case& c : {Case{0, 4}, Case{1, 4}, Case{2, 4}, Case{3, 4}, Case{4, 8}}) {
    CAPTURE(c.offset);
    auto parsed = ParseMethodCode(TableSwitchCodeAt(c.offset, -1, 1, 3));
    Nullable<ClassFile::Instruction> decoded = parsed->file.methods()[0].GetInstruction(c.offset);
    REQUIRE(decoded.has_value);
    const ClassFile::TableSwitchOperand& op = decoded.value.operand.table_switch;
    EXPECT_EQ(decoded.value.opcode, 0xaa);
    EXPECT_EQ(op.default_handler_offset, 100);
    EXPECT_EQ(op.low, -1);
    EXPECT_EQ(op.table.size(), 12);
    // Default, low and high take 12 bytes, and the jump offsets follow. Comparing addresses shows
    // that the table is a view into the method's code and not a copy.
    EXPECT_EQ(op.table.data(), parsed->file.methods()[0].code().data() + c.operands + 12);
    // 12 bytes of fixed operands plus three 4-byte jump offsets make 24, so the switch at offset 4
    // ends at 8 + 24 = 32.
    EXPECT_EQ(decoded.value.next_instruction_offset, c.operands + 24);
  }
}

TEST_CASE("A tableswitch whose high is below low, or whose range overflows 32 bits, is refused") {
  auto reversed = ParseMethodCode(TableSwitchCodeAt(0, 5, 4, 0));
  EXPECT_FALSE(reversed->file.methods()[0].GetInstruction(0).has_value);
  // high - low + 1 is 2^32: a 32-bit size would wrap to 0 and the next offset to this one.
  auto huge = ParseMethodCode(TableSwitchCodeAt(0, INT32_MIN, INT32_MAX, 2));
  EXPECT_FALSE(huge->file.methods()[0].GetInstruction(0).has_value);
  // A table cut short by the end of the code still decodes, its view ending with the code.
  auto short_table = ParseMethodCode(TableSwitchCodeAt(0, 0, 9, 2));
  Nullable<ClassFile::Instruction> decoded = short_table->file.methods()[0].GetInstruction(0);
  REQUIRE(decoded.has_value);
  EXPECT_EQ(decoded.value.operand.table_switch.table.size(), 8);
  // The next offset follows the declared range, not the bytes present: 4 + 12 + 10 * 4 = 56,
  // although the code has only 24 bytes. A caller cannot take the next offset of a decoded
  // instruction to lie inside the code.
  EXPECT_EQ(decoded.value.next_instruction_offset, 56);
}

TEST_CASE("A lookupswitch without pairs has an empty table") {
  for (int offset = 0; offset < 4; ++offset) {
    CAPTURE(offset);
    std::string code(static_cast<size_t>(offset), '\0');
    code += '\xab';
    while (code.size() % 4 != 0) code += '\0';
    code += ClassFileU4(-8) + ClassFileU4(0);
    auto parsed = ParseMethodCode(code);
    Nullable<ClassFile::Instruction> decoded = parsed->file.methods()[0].GetInstruction(offset);
    REQUIRE(decoded.has_value);
    EXPECT_EQ(decoded.value.operand.lookup_switch.default_handler_offset, -8);
    EXPECT(decoded.value.operand.lookup_switch.table.empty());
    // For offsets 0 to 3 this comes to 12 each time: operands at 4, then 4 bytes of default offset
    // and 4 bytes of pair count.
    EXPECT_EQ(decoded.value.next_instruction_offset, offset + 12 - offset % 4);
  }
  // The s suffix keeps the three padding zeros; as a plain C string the literal would end at the
  // first of them. The pair count of -1 must be refused and not turned into a table size.
  std::string negative = "\xab\0\0\0"s + ClassFileU4(0) + ClassFileU4(-1);
  auto parsed = ParseMethodCode(negative);
  EXPECT_FALSE(parsed->file.methods()[0].GetInstruction(0).has_value);
}

TEST_CASE("Class-file versions up to 61 parse, later ones are refused, the magic is not read") {
  for (int version : {45, 55, 61}) {
    CAPTURE(version);
    ClassBytes bytes;
    bytes.Method(0x0001, "m", "()V", "\xb1");
    std::string data = bytes.Build(version);
    // Overwrites the first byte of the magic; parsing has to succeed all the same.
    data[0] = 'X';
    JvmClassIndexer indexer;
    ClassFile file(&indexer, data);
    EXPECT(file.Initialize());
    EXPECT_EQ(file.class_signature().object_signature, "Lcom/x/Y;");
  }
  ::testing::LogRecords log({"class_file.cc"});
  ClassBytes bytes;
  JvmClassIndexer indexer;
  ClassFile file(&indexer, bytes.Build(62));
  EXPECT_FALSE(file.Initialize());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"E Unsupported class file version 62"});
  // Seven bytes hold the magic, the minor version and only half of the major version.
  ClassFile short_file(&indexer, "\xCA\xFE\xBA\xBE\0\0\0"s);
  EXPECT_FALSE(short_file.Initialize());
}

TEST_CASE("Every byte count short of a whole class file fails to parse") {
  ClassBytes bytes;
  bytes.Method(0x0009, "main", "([Ljava/lang/String;)V", "\xb1");
  const std::string data = bytes.Build(61);
  JvmClassIndexer indexer;
  ::testing::LogRecords log({"class_file.cc", "constant_pool.cc"});
  // The class attributes count (2 bytes) is never read.
  for (size_t size = 0; size + 2 < data.size(); ++size) {
    CAPTURE(size);
    ClassFile file(&indexer, data.substr(0, size));
    EXPECT_FALSE(file.Initialize());
  }
  // The uncut bytes must parse, or the failures above would say nothing about length.
  ClassFile whole(&indexer, data);
  EXPECT(whole.Initialize());
}

TEST_CASE("Methods keep their flags, name, descriptor, return type, code and exception table") {
  ClassBytes bytes;
  const int exception_class = bytes.Class("java/lang/Exception");
  bytes.Method(0x0401, "run", "(I)Ljava/lang/String;");  // abstract: no Code
  // Each entry is start, end, handler and catch type, where catch type 0 stands for catching
  // everything. This method and the next share name and descriptor and differ only in the static
  // flag, so a lookup by name and descriptor alone could not tell them apart.
  bytes.Method(0x0001, "m", "()J", "\x09\xad", {{0, 1, 1, 0}, {0, 1, 1, exception_class}});
  bytes.Method(0x0009, "m", "()J", "\x09\xad");
  JvmClassIndexer indexer;
  ClassFile file(&indexer, bytes.Build(61, "A"));
  REQUIRE(file.Initialize());
  EXPECT_EQ(file.class_signature().object_signature, "LA;");
  REQUIRE(file.methods().size() == 3);

  const ClassFile::Method& abstract_method = file.methods()[0];
  EXPECT_EQ(abstract_method.access_flags(), 0x0401);
  EXPECT_EQ(abstract_method.name().view(), "run");
  EXPECT_EQ(abstract_method.return_type()->GetSignature(), "Ljava/lang/String;");
  EXPECT(abstract_method.code().empty());
  EXPECT_EQ(abstract_method.exception_table_size(), 0);

  const ClassFile::Method* instance = file.FindMethod(false, "m", "()J");
  const ClassFile::Method* static_method = file.FindMethod(true, "m", "()J");
  // FindMethod returns the element inside methods(), not a copy, so the addresses can be compared.
  REQUIRE(instance == &file.methods()[1]);
  REQUIRE(static_method == &file.methods()[2]);
  // Each of these two lookups misses in one part only: `run` exists but is not static, and the
  // instance `m` returns long, not int.
  EXPECT(file.FindMethod(true, "run", "(I)Ljava/lang/String;") == nullptr);
  EXPECT(file.FindMethod(false, "m", "()I") == nullptr);
  // Neither number is passed in above: ClassBytes writes a max stack of 3 and max locals of 4
  // itself.
  EXPECT_EQ(instance->max_stack(), 3);
  EXPECT_EQ(instance->max_locals(), 4);
  EXPECT_EQ(instance->code().size(), 2);
  EXPECT_EQ(instance->return_type()->GetType(), JType::Long);

  EXPECT_EQ(instance->exception_table_size(), 2);
  Nullable<ClassFile::TryCatchBlock> any = instance->GetTryCatchBlock(0);
  REQUIRE(any.has_value);
  EXPECT_EQ(any.value.end_pc, 1);
  EXPECT(any.value.catch_type == nullptr);
  Nullable<ClassFile::TryCatchBlock> typed = instance->GetTryCatchBlock(1);
  REQUIRE(typed.has_value);
  REQUIRE(typed.value.catch_type != nullptr);
  EXPECT_EQ(typed.value.catch_type->type->GetSignature(), "Ljava/lang/Exception;");
  EXPECT_FALSE(instance->GetTryCatchBlock(2).has_value);
  EXPECT_FALSE(instance->GetTryCatchBlock(-1).has_value);
}

TEST_CASE("A method descriptor that does not parse fails the class with its log line") {
  ClassBytes bytes;
  // Q is not a type letter of method descriptors, so the argument list cannot be parsed.
  bytes.Method(0x0001, "m", "(Q)V", "\xb1");
  JvmClassIndexer indexer;
  ClassFile file(&indexer, bytes.Build(61));
  ::testing::LogRecords log({"class_file.cc"});
  EXPECT_FALSE(file.Initialize());
  // The method reports its descriptor first, then the class reports which method failed, so the
  // order of the lines is part of the check. The outer parentheses keep the comma inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"E Failed to parse method signature (Q)V",
                                                  "E Failed to load method 0"}));
}

}  // namespace
}  // namespace zuraradi::zuvo
