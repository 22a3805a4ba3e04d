/*
 * Exercises the bytecode disassembler on hand-made input, so no JVM is needed. A small builder
 * writes constant pools in class-file layout, and a helper passes such a pool with a list of code
 * bytes to DisassembleBytecode, whose text is compared with expected listings. Further cases cover
 * code that ends too early, pools whose entries and byte count disagree, and constants that refer
 * back to themselves, the last through IndexConstantPool followed by PrintConstant. A seeded
 * random run then feeds damaged pools and code to the same functions and checks the shape of the
 * listing rather than its text.
 */
#include "vurevured/java/agent/disasm_bytecode.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testing/locales.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace vurevured_java_agent {
namespace disasm_bytecode {
namespace {

// A constant pool in class-file layout, built entry by entry; each adder returns the entry's index.
class PoolBuilder {
 public:
  // The length field has 16 bits but the text is appended whole, so a text must stay below 65536
  // bytes or the entry's length would no longer match its bytes.
  int Utf8(std::string_view text) {
    Put(1);
    Put16(static_cast<int>(text.size()));
    bytes_.append(text);
    return Next(1);
  }
  int Integer(int32_t value) {
    Put(3);
    Put32(static_cast<uint32_t>(value));
    return Next(1);
  }
  int Float(float value) {
    uint32_t bits;
    // Copies the bit pattern; a cast to an integer would convert the value, turning 1.5 into 1.
    std::memcpy(&bits, &value, 4);
    Put(4);
    Put32(bits);
    return Next(1);
  }
  // A long or a double takes two indexes although it is a single entry in the bytes. The second
  // index is never returned, and an instruction that names it refers to no entry.
  int Long(int64_t value) {
    Put(5);
    Put64(static_cast<uint64_t>(value));
    return Next(2);
  }
  int Double(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    Put(6);
    Put64(bits);
    return Next(2);
  }
  // Class (7), String (8), MethodType (16), or any other tag with one 16-bit operand.
  int OneRef(int tag, int ref) {
    Put(tag);
    Put16(ref);
    return Next(1);
  }
  // Fieldref (9), Methodref (10), InterfaceMethodref (11), NameAndType (12), InvokeDynamic (18).
  int TwoRefs(int tag, int first, int second) {
    Put(tag);
    Put16(first);
    Put16(second);
    return Next(1);
  }
  // The kind is written as one byte and is not checked against the valid range of 1 to 9, which
  // lets the pool below hold handles of kind 0 and 10.
  int MethodHandle(int kind, int ref) {
    Put(15);
    Put(kind);
    Put16(ref);
    return Next(1);
  }

  // One more than the highest index used, which is how a class file counts its pool: 1 for an
  // empty pool, 37 after the last long of the pool below takes 35 and 36.
  int32_t count() const { return next_; }
  // Refers to the builder's own buffer, so a pointer taken from it holds only while the builder
  // lives and no further entry is added.
  const std::string& bytes() const { return bytes_; }

 private:
  // Keeps the low eight bits, so callers may pass values such as 0xfe that do not fit a signed
  // char.
  void Put(int byte) { bytes_.push_back(static_cast<char>(byte)); }
  // Class files store numbers with the high byte first: 300 is written as 0x01, 0x2c. The wider
  // forms build on this one and also write their high half first.
  void Put16(int value) {
    Put(value >> 8 & 0xff);
    Put(value & 0xff);
  }
  void Put32(uint32_t value) {
    Put16(static_cast<int>(value >> 16));
    Put16(static_cast<int>(value & 0xffff));
  }
  void Put64(uint64_t value) {
    Put32(static_cast<uint32_t>(value >> 32));
    Put32(static_cast<uint32_t>(value));
  }
  // Returns the index of the entry just written and moves on by the slots it takes. With next_ at
  // 20, a long gets 20 and the entry after it gets 22.
  int Next(int slots) {
    const int index = next_;
    next_ += slots;
    return index;
  }

  std::string bytes_;
  // Starts at 1 because index 0 of a constant pool names no entry.
  int next_ = 1;
};

// The pool of the hand-assembled class the golden listings use; the comments give the indexes.
PoolBuilder ShapesDisasmPool() {
  // The operands below and the code bytes of the tests use these indexes as plain numbers. An
  // entry added anywhere but at the end shifts all later ones, so new entries belong after the
  // last.
  PoolBuilder p;
  p.Utf8("com/example/Shapes");                  // 1
  p.OneRef(7, 1);                                // 2 Class
  p.Utf8("area");                                // 3
  p.Utf8("(ILjava/lang/String;)D");              // 4
  p.TwoRefs(12, 3, 4);                           // 5 NameAndType
  p.TwoRefs(10, 2, 5);                           // 6 Methodref
  p.Utf8("java/util/List");                      // 7
  p.OneRef(7, 7);                                // 8 Class
  p.Utf8("size");                                // 9
  p.Utf8("()I");                                 // 10
  p.TwoRefs(12, 9, 10);                          // 11 NameAndType
  p.TwoRefs(11, 8, 11);                          // 12 InterfaceMethodref
  p.Utf8("run");                                 // 13
  p.Utf8("()Ljava/lang/Runnable;");              // 14
  p.TwoRefs(12, 13, 14);                         // 15 NameAndType
  // The first operand is a bootstrap method number, not a pool index, so 0 is valid here and
  // appears in the listing as "Invoke Dynamic 0".
  p.TwoRefs(18, 0, 15);                          // 16 InvokeDynamic
  p.Utf8("[[I");                                 // 17
  p.OneRef(7, 17);                               // 18 Class
  p.Float(1.5f);                                 // 19
  // Index 21 is the unused second slot; the golden code loads it on purpose and expects "#<bad
  // reference>".
  p.Long(1234567890123);                         // 20, 21
  p.Utf8("count");                               // 22
  p.Utf8("I");                                   // 23
  p.TwoRefs(12, 22, 23);                         // 24 NameAndType
  p.TwoRefs(9, 2, 24);                           // 25 Fieldref
  p.OneRef(8, 3);                                // 26 String
  p.MethodHandle(1, 25);                         // 27
  p.MethodHandle(9, 12);                         // 28
  // Kinds 0 and 10 lie just outside the valid range at either end. Both point to a good Methodref,
  // so it is the kind alone that makes the listing say "Unexpected Method Handle reference kind".
  p.MethodHandle(0, 6);                          // 29
  p.MethodHandle(10, 6);                         // 30
  p.Double(-2.5);                                // 31, 32
  p.Integer(-7);                                 // 33
  p.OneRef(16, 4);                               // 34 MethodType
  p.Long(-9);                                    // 35, 36
  return p;
}

// Code is given as ints from 0 to 255 and narrowed to bytes here. Both buffers outlive the call,
// and the result holds just the text of this one listing, since it starts from an empty string.
std::string DisassembleWithPool(const PoolBuilder& pool, const std::vector<int>& code) {
  std::vector<unsigned char> bytes(code.begin(), code.end());
  std::string out;
  DisassembleBytecode(&out, pool.count(), static_cast<int32_t>(pool.bytes().size()),
                      reinterpret_cast<const unsigned char*>(pool.bytes().data()), bytes.data(),
                      static_cast<int32_t>(bytes.size()));
  return out;
}

TEST_CASE("The opcode tables hold the mnemonics and reference kinds by number") {
  struct Case {
    int opcode;
    const char* name;
  } cases[] = {{0x00, "nop"},          {0x12, "ldc"},         {0x2a, "aload_0"},
               {0x4f, "iastore"},      {0x5f, "swap"},        {0x84, "iinc"},
               {0xa7, "goto"},         {0xaa, "tableswitch"}, {0xb9, "invokeinterface"},
               {0xc4, "wide"},         {0xc9, "jsr_w"}};
  for (const Case& c : cases) {
    CAPTURE(c.opcode);
    EXPECT_EQ(std::string(kOpcodeNamesTab[c.opcode]), c.name);
  }
  // Reference kinds count from 1 and the table from 0, so a kind is looked up at kind - 1: entry 0
  // is kind 1 and entry 8 is kind 9.
  EXPECT_EQ(std::string(kMethodHandleSubTypesTab[0]), "REF_getField");
  EXPECT_EQ(std::string(kMethodHandleSubTypesTab[8]), "REF_invokeInterface");
}

// Branch and switch operands are relative to the offset of their own instruction, while the
// listing shows absolute targets: the lookupswitch at 36 has default +4, listed as 40, and case 7
// with -36, listed as 0. Switch operands start at the next multiple of four, so an opcode at 0 is
// followed by three padding bytes and one at 3 by none. Targets are not limited to the code:
// ifnull at 23 with +32767 is listed as 32790.
TEST_CASE("Golden listings of a hand-assembled class") {
  const PoolBuilder pool = ShapesDisasmPool();
  // The offsets in the expected text follow from the instruction lengths, so a byte added to a
  // case moves each later offset, and in front of a switch it also changes the padding. A wide
  // prefix gets no line of its own: the widened instruction is listed at the prefix's offset, as
  // in "0: iload 300".
  struct Case {
    const char* what;
    std::vector<int> code;
    std::string listing;
  } cases[] = {
      {"switches: a tableswitch at 0 (3 padding bytes), a lookupswitch without pairs, one with "
       "the smallest case value, a one-case tableswitch",
       {
           0xaa, 0, 0, 0,                   // 0: tableswitch, padding
           0, 0, 0, 100, 0, 0, 0, 1,        // default +100, low 1
           0, 0, 0, 2, 0, 0, 0, 20,         // high 2, case 1: +20
           0, 0, 0, 30,                     // case 2: +30
           0xab, 0, 0, 0,                   // 24: lookupswitch, padding
           0xff, 0xff, 0xff, 0xe8, 0, 0, 0, 0,  // default -24, no pairs
           0xab, 0, 0, 0,                   // 36: lookupswitch, padding
           0, 0, 0, 4, 0, 0, 0, 2,          // default +4, two pairs
           0x80, 0, 0, 0, 0, 0, 0, 10,      // -2147483648: +10
           0, 0, 0, 7, 0xff, 0xff, 0xff, 0xdc,  // 7: -36
           0xaa, 0, 0, 0,                   // 64: tableswitch, padding
           0, 0, 0, 0, 0, 0, 0, 5,          // default +0, low 5
           0, 0, 0, 5, 0, 0, 0, 2,          // high 5, case 5: +2
           0xb1,                            // 84: return
       },
       "     0: tableswitch { // 1 to 2\n"
       "              1: 20;\n"
       "              2: 30;\n"
       "        default: 100 }\n"
       "    24: lookupswitch { // 0\n"
       "        default: 0 }\n"
       "    36: lookupswitch { // 2\n"
       "        -2147483648: 46;\n"
       "              7: 0;\n"
       "        default: 40 }\n"
       "    64: tableswitch { // 5 to 5\n"
       "              5: 66;\n"
       "        default: 64 }\n"
       "    84: return\n"},
      {"a tableswitch at 3 has no padding",
       {
           0x11, 0xfe, 0xd4,                // 0: sipush -300
           0xaa,                            // 3: tableswitch
           0, 0, 0, 10, 0xff, 0xff, 0xff, 0xff,  // default +10, low -1
           0, 0, 0, 0, 0, 0, 0, 5,          // high 0, case -1: +5
           0, 0, 0, 6,                      // case 0: +6
           0xac,                            // 24: ireturn
       },
       "     0: sipush -300\n"
       "     3: tableswitch { // -1 to 0\n"
       "             -1: 8;\n"
       "              0: 9;\n"
       "        default: 13 }\n"
       "    24: ireturn\n"},
      {"wide forms, constants of every kind, and references",
       {
           0xc4, 0x15, 0x01, 0x2c,             // 0: wide iload 300
           0xc4, 0x84, 0x01, 0x2c, 0xff, 0xfb,  // 4: wide iinc 300, -5
           0x12, 19,                           // 10: ldc float
           0x14, 0, 20,                        // 12: ldc2_w long
           0x14, 0, 31,                        // 15: ldc2_w double
           0x13, 0, 33,                        // 18: ldc_w int
           0x12, 26,                           // 21: ldc string
           0x12, 27,                           // 23: method handle kind 1
           0x12, 28,                           // 25: kind 9
           0x12, 29,                           // 27: kind 0
           0x12, 30,                           // 29: kind 10
           0x12, 34,                           // 31: method type
           0x12, 40,                           // 33: index out of range
           0x12, 21,                           // 35: second slot of a long
           0x12, 0,                            // 37: index 0
           0xb4, 0, 25,                        // 39: getfield
           0xb6, 0, 6,                         // 42: invokevirtual
           0xb9, 0, 12, 1, 0,                  // 45: invokeinterface
           0xba, 0, 16, 0, 0,                  // 50: invokedynamic
           0xc5, 0, 18, 2,                     // 55: multianewarray
           0xbb, 0, 2,                         // 59: new
           0x14, 0, 35,                        // 62: ldc2_w negative long
           0xbc, 4, 0xbc, 5, 0xbc, 6, 0xbc, 7,  // 65: newarray of each type
           0xbc, 8, 0xbc, 9, 0xbc, 10, 0xbc, 11,
           0xbc, 3,                            // 81: an unknown type
       },
       "     0: iload 300\n"
       "     4: iinc 300, -5\n"
       "    10: ldc #19; // float 1.500000e+00\n"
       "    12: ldc2_w #20; // long 1234567890123l\n"
       "    15: ldc2_w #31; // double -2.500000e+00\n"
       "    18: ldc_w #33; // int -7\n"
       "    21: ldc #26; // string \"area\"\n"
       "    23: ldc #27; // Method Handle REF_getField Field=com.example.Shapes.count : int\n"
       "    25: ldc #28; // Method Handle REF_invokeInterface Interface "
       "Method=java.util.List.size : int ()\n"
       "    27: ldc #29; // Unexpected Method Handle reference kind 0\n"
       "    29: ldc #30; // Unexpected Method Handle reference kind 10\n"
       "    31: ldc #34; // (ILjava.lang.String;)D\n"
       "    33: ldc #40; // #<Tag out of range>\n"
       "    35: ldc #21; // #<bad reference>\n"
       "    37: ldc #0; // #<Tag out of range>\n"
       "    39: getfield #25; // Field=com.example.Shapes.count : int\n"
       "    42: invokevirtual #6; // Method=com.example.Shapes.area : double (int, "
       "java.lang.String)\n"
       "    45: invokeinterface #12, 1; // Interface Method=java.util.List.size : int ()\n"
       "    50: invokedynamic #16; // Invoke Dynamic 0: run : java.lang.Runnable ()\n"
       "    55: multianewarray #18, 2; // [[I\n"
       "    59: new #2; // com.example.Shapes\n"
       "    62: ldc2_w #35; // long -9l\n"
       "    65: newarray boolean\n"
       "    67: newarray char\n"
       "    69: newarray float\n"
       "    71: newarray double\n"
       "    73: newarray byte\n"
       "    75: newarray short\n"
       "    77: newarray int\n"
       "    79: newarray long\n"
       "    81: newarray BOGUS TYPE\n"},
      {"operands, branch targets and invalid opcodes",
       {
           0x10, 0x80,                     // 0: bipush -128
           0x84, 1, 0xff,                  // 2: iinc 1, -1
           0x99, 0xff, 0xfb,               // 5: ifeq -5
           0xc8, 0, 0, 0, 12,              // 8: goto_w +12
           0x19, 4,                        // 13: aload 4
           0xc4, 0xff,                     // 15: wide of an invalid opcode
           0xfe,                           // 17: invalid
           0xa7, 0xff, 0xee,               // 18: goto -18
           0xa9, 200,                      // 21: ret 200
           0xc6, 0x7f, 0xff,               // 23: ifnull +32767
           0xc4, 0x3a, 0xff, 0xff,         // 26: wide astore 65535
           0xb1,                           // 30: return
       },
       "     0: bipush -128\n"
       "     2: iinc 1, -1\n"
       "     5: ifeq 0\n"
       "     8: goto_w 20\n"
       "    13: aload 4\n"
       "    15: OPC_WIDE followed by invalid bytecode, skipped\n"
       "    17: invalid bytecode, skipped\n"
       "    18: goto 0\n"
       "    21: ret 200\n"
       "    23: ifnull 32790\n"
       "    26: astore 65535\n"
       "    30: return\n"},
      {"an empty method", {}, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(DisassembleWithPool(pool, c.code), c.listing);
  }
}

TEST_CASE("Float and double constants are listed with a decimal point under any locale") {
  // The JVM sets the process's locale from the environment: under LC_ALL=de_DE.UTF-8 the listing
  // read "double 2,500000e+00".
  const PoolBuilder pool = ShapesDisasmPool();
  // The lambda runs under each locale that can be set. The result is used as the number of comma
  // locales among them, so that a machine without one reports the reduced coverage below instead
  // of passing silently.
  const int comma_locales =
      ::testing::UnderEachLocale(::testing::kCAndCommaLocales, [&](const char* locale) {
        CAPTURE(locale);
        // Loads the float at index 19 and the double at index 31. The first ldc takes two bytes,
        // which puts the ldc2_w at offset 2.
        EXPECT_EQ(DisassembleWithPool(pool, {0x12, 19, 0x14, 0, 31}),
                  "     0: ldc #19; // float 1.500000e+00\n"
                  "     2: ldc2_w #31; // double -2.500000e+00\n");
      });
  if (comma_locales == 0) MESSAGE("no locale with a decimal comma installed: checked in C only");
}

// The truncated line carries the offset where the unfinished instruction starts, not where the
// bytes run out. It replaces the whole instruction: a switch that does not fit prints neither its
// header nor the cases that could still be read.
TEST_CASE("Code that runs past its end ends the listing with one truncated line") {
  const PoolBuilder pool = ShapesDisasmPool();
  // The extreme bounds test the size arithmetic. Low -2147483648 with high 2147483647 makes 2^32
  // cases, a count that wraps to 0 in 32 bits, and 2147483647 pairs of eight bytes exceed 32 bits
  // as well; both must still be found not to fit. The last two cases are complete instructions:
  // with high 4 below low 5, or a count of -1, there are no cases and only the default is listed.
  struct Case {
    const char* what;
    std::vector<int> code;
    std::string listing;
  } cases[] = {
      {"an operand cut off", {0xb1, 0x11, 0x00}, "     0: return\n     1: truncated instruction\n"},
      {"a four-byte operand cut off", {0xc8, 0, 0, 0}, "     0: truncated instruction\n"},
      {"wide without its opcode", {0xc4}, "     0: truncated instruction\n"},
      {"wide iinc without its constant", {0xc4, 0x84, 0, 1, 0},
       "     0: truncated instruction\n"},
      {"switch padding past the end", {0xaa, 0, 0}, "     0: truncated instruction\n"},
      {"a tableswitch without its bounds", {0xaa, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       "     0: truncated instruction\n"},
      {"a tableswitch whose cases do not fit",
       {0xaa, 0, 0, 0, 0, 0, 0, 1, 0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1},
       "     0: truncated instruction\n"},
      {"a lookupswitch whose pairs do not fit",
       {0xab, 0, 0, 0, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1},
       "     0: truncated instruction\n"},
      {"a tableswitch with high below low has no cases",
       {0xaa, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 4},
       "     0: tableswitch { // 5 to 4\n        default: 1 }\n"},
      {"a lookupswitch with a negative count has no pairs",
       {0xab, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff},
       "     0: lookupswitch { // -1\n        default: 1 }\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    EXPECT_EQ(DisassembleWithPool(pool, c.code), c.listing);
  }
}

// A pool adds up when its entries, walked from index 1, use exactly count - 1 slots and end
// exactly at the last byte. A long shows both conditions: its nine bytes are complete, but with a
// count of 2 just one slot is left for the two it needs.
TEST_CASE("Pools that do not add up print the pool error and log it once") {
  struct Case {
    const char* what;
    int32_t count;
    // Built with an explicit length because the bytes contain zeros; from a plain literal the
    // string would end at the first one.
    std::string bytes;
    bool consistent;
  } cases[] = {
      {"no entries", 1, "", true},
      {"one Utf8", 2, std::string("\x01\x00\x02hi", 5), true},
      {"a tag-17 entry counts 3 bytes, so its 5 do not add up", 3,
       std::string("\x01\x00\x01x\x11\x00\x01\x00\x02", 9), false},
      {"a count one short", 2, std::string("\x03\x00\x00\x00\x01\x03\x00\x00\x00\x02", 10), false},
      {"bytes left over", 2, std::string("\x03\x00\x00\x00\x01\x00", 6), false},
      {"a long as the last entry but one slot left", 2,
       std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x01", 9), false},
      {"a Utf8 whose length field is cut off", 2, std::string("\x01\x00", 2), false},
      {"a Utf8 longer than the pool", 2, std::string("\x01\x00\x09xy", 5), false},
      {"entries but a count of 1", 1, std::string("\x01\x00\x00", 3), false},
      {"a count far beyond its bytes", 0x7fffffff, std::string("\x01\x00\x00", 3), false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    testing::LogRecords logs({"disasm_bytecode.cc"});
    // Starts with text already in place to check that the disassembler appends to the string and
    // leaves its contents alone, on success and on error.
    std::string out = "before\n";
    const unsigned char code[] = {0x00};
    DisassembleBytecode(&out, c.count, static_cast<int32_t>(c.bytes.size()),
                        reinterpret_cast<const unsigned char*>(c.bytes.data()), code, 1);
    if (c.consistent) {
      EXPECT_EQ(out, "before\n     0: nop\n");
      EXPECT(logs.Take().empty());
    } else {
      // The code holds a valid nop, yet no instruction line is expected: a pool that does not add
      // up stops the listing before the code is read.
      EXPECT_EQ(out, "before\nError occured while parsing the constant pool.\n");
      // Compares the whole list of records, so a second message for the same pool would fail as
      // well.
      EXPECT_EQ(logs.Take(), std::vector<std::string>{"I Constant pool parsing error."});
    }
  }
}

// Printing stops at the first entry that is already being printed. For index 2 the path is 2, 3,
// 2: the Class prints the String it names, and the String finds entry 2 again, which gives string
// "#<bad reference>". Only the part that loops is replaced, so the Methodref at 6 still shows its
// member as "x : int".
TEST_CASE("Constants that refer back into their chain or nest too deep are bad references") {
  PoolBuilder p;
  p.OneRef(7, 1);              // 1: a Class naming itself
  p.OneRef(7, 3);              // 2: Class -> 3
  p.OneRef(8, 2);              // 3: String -> 2, a cycle of two
  p.Utf8("x");                 // 4
  p.TwoRefs(12, 4, 14);        // 5: NameAndType x : int
  p.TwoRefs(10, 6, 5);         // 6: a Methodref whose class is itself
  p.MethodHandle(5, 7);        // 7: a method handle of itself
  // Entry 8 passes through five Class entries (8 to 12) before it reaches the text, and is cut off
  // although it has no cycle. Entry 13 enters the same chain at 11, passes through three and
  // prints "x", so the limit must not be set so low that it cuts that one.
  p.OneRef(7, 9);              // 8: a chain of Class entries longer than any constant nests
  p.OneRef(7, 10);             // 9
  p.OneRef(7, 11);             // 10
  p.OneRef(7, 12);             // 11
  p.OneRef(7, 4);              // 12
  p.OneRef(7, 11);             // 13: three levels down to x
  p.Utf8("I");                 // 14
  std::vector<int32_t> index;
  // Indexing looks at entry sizes and not at what entries refer to, so it accepts this pool with
  // all its cycles. It has to succeed first, because PrintConstant finds entries through the table
  // it fills.
  REQUIRE(IndexConstantPool(p.count(), static_cast<int32_t>(p.bytes().size()),
                            reinterpret_cast<const unsigned char*>(p.bytes().data()), &index));
  const auto* pool = reinterpret_cast<const unsigned char*>(p.bytes().data());
  struct Case {
    int32_t index;
    const char* text;
  } cases[] = {
      {1, "#<bad reference>"},
      {2, "string \"#<bad reference>\""},
      {3, "string \"#<bad reference>\""},
      {5, "x : int"},
      {6, "Method=#<bad reference>.x : int"},
      {7, "Method Handle REF_invokeVirtual #<bad reference>"},
      {8, "#<bad reference>"},
      {13, "x"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.index);
    EXPECT_EQ(PrintConstant(pool, index, c.index), c.text);
  }
}

// Mutates `bytes` in place: flips, overwrites, inserts or cuts at random positions.
void MutateBytes(std::mt19937* rng, std::string* bytes) {
  // Makes one to four edits, each working on the result of the one before.
  const int edits = 1 + static_cast<int>((*rng)() % 4);
  for (int e = 0; e < edits; ++e) {
    const uint32_t kind = (*rng)() % 4;
    // An empty string has no position to draw, and the modulo would divide by zero, so 0 is used.
    // On an empty string only the insertion has an effect; the other three kinds do nothing.
    const size_t at = bytes->empty() ? 0 : (*rng)() % bytes->size();
    if (kind == 0 && !bytes->empty()) {
      (*bytes)[at] = static_cast<char>((*bytes)[at] ^ (1 << ((*rng)() % 8)));
    } else if (kind == 1 && !bytes->empty()) {
      (*bytes)[at] = static_cast<char>((*rng)() & 0xff);
    } else if (kind == 2) {
      // Since the position is below the size, the new byte goes in front of an existing one,
      // unless the string is empty.
      bytes->insert(at, 1, static_cast<char>((*rng)() & 0xff));
    } else if (!bytes->empty()) {
      // Keeps the first `at` bytes, so at least one byte is lost, and all of them when the
      // position is 0.
      bytes->resize(at);
    }
  }
}

std::string RandomDisasmBytes(std::mt19937* rng, size_t max_length) {
  // The length runs from 0 to max_length inclusive, so empty input is drawn too.
  std::string bytes((*rng)() % (max_length + 1), '\0');
  for (char& c : bytes) c = static_cast<char>((*rng)() & 0xff);
  return bytes;
}

// The code bytes of the golden listings, back to back.
std::string GoldenDisasmCode() {
  // The two switches come first because of their padding: the tableswitch takes 24 bytes, so the
  // lookupswitch starts at 24, a multiple of four, and its three zero bytes remain padding. Bytes
  // put in front of them would change how both are decoded.
  const std::vector<int> code = {
      0xaa, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 30,
      0xab, 0, 0, 0, 0xff, 0xff, 0xff, 0xe8, 0, 0, 0, 0, 0xc4, 0x15, 0x01, 0x2c, 0xc4, 0x84,
      0x01, 0x2c, 0xff, 0xfb, 0x12, 19, 0x14, 0, 20, 0xb6, 0, 6, 0xb9, 0, 12, 1, 0, 0xba, 0,
      16, 0, 0, 0xc5, 0, 18, 2, 0xbc, 4, 0x12, 27, 0x12, 28, 0xb1};
  return std::string(code.begin(), code.end());
}

// Checks the shape of a listing of `code_length` bytes: instruction lines with increasing
// offsets inside the code, switch lines under them, a truncated line only at the end.
void CheckDisasmListingShape(const std::string& out, int32_t code_length) {
  // With a pool that does not add up, this line has to be the whole output. Followed by anything
  // else, it goes through the checks below and fails there, as it has no offset.
  if (out == "Error occured while parsing the constant pool.\n") return;
  // The loop below depends on the final newline: without it, find would return npos, and npos + 1
  // wraps to 0, which would start the scan over without end.
  REQUIRE((out.empty() || out.back() == '\n'));
  // Starts below zero so that a first instruction at offset 0 counts as increasing, and so that a
  // switch line before any instruction is noticed.
  int64_t last = -1;
  bool ended = false;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // Checked before the kind of line is known, so neither an instruction nor a switch line may
    // follow a truncated one.
    REQUIRE_FALSE(ended);
    // Offsets are right-aligned in six columns, so an instruction line starts with at most five
    // spaces, as in "     0: nop". Eight spaces therefore mark a case or default line of a switch.
    if (line.compare(0, 8, "        ") == 0) {
      REQUIRE_GE(last, 0);  // a switch line follows its instruction
      continue;
    }
    const size_t colon = line.find(": ");
    REQUIRE_NE(colon, std::string::npos);
    const int64_t offset = std::stoll(line.substr(0, colon));
    REQUIRE_GT(offset, last);
    // The offset has to lie strictly inside the code, so for empty code no instruction line is
    // accepted at all, not even a truncated one.
    REQUIRE_LT(offset, code_length);
    last = offset;
    ended = line.compare(colon + 2, std::string::npos, "truncated instruction") == 0;
  }
}

TEST_CASE("Random and mutated code and pools are read only inside their bytes") {
  // The seed is fixed and the values are taken straight from the generator with %, without the
  // library's distributions, so each run draws the same inputs and a reported round number can be
  // repeated. A draw that is added or reordered changes all the later rounds.
  std::mt19937 rng(20261215);
  const PoolBuilder shapes = ShapesDisasmPool();
  const std::string golden_code = GoldenDisasmCode();
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    CAPTURE(round);
    // Each round starts again from the good pool and code, so damage does not build up from one
    // round to the next.
    std::string pool = shapes.bytes();
    int32_t count = shapes.count();
    std::string code = golden_code;
    switch (rng() % 4) {
      case 0:  // a good pool, random code
        code = RandomDisasmBytes(&rng, 64);
        break;
      case 1:  // a good pool, mutated code
        MutateBytes(&rng, &code);
        break;
      case 2:  // a mutated pool (count too, now and then), mutated code
        MutateBytes(&rng, &pool);
        // In about half of these rounds the count moves by -2 to +2, from 37 to between 35 and 39,
        // which makes it disagree with the bytes even where the pool itself is still readable.
        if (rng() % 2 == 0) count += static_cast<int32_t>(rng() % 5) - 2;
        MutateBytes(&rng, &code);
        break;
      default:  // random pool and code
        pool = RandomDisasmBytes(&rng, 48);
        count = 1 + static_cast<int32_t>(rng() % 16);
        code = RandomDisasmBytes(&rng, 48);
        break;
    }
    if (count < 1) count = 1;
    // Heap copies of exactly their size, so that a read past either end is caught by the
    // address checker of the sanitizing build.
    std::unique_ptr<unsigned char[]> pool_copy(new unsigned char[pool.size()]);
    // For an empty pool the array has no bytes and nothing is copied, but the pointer is still not
    // null. The same holds for the code below.
    std::memcpy(pool_copy.get(), pool.data(), pool.size());
    std::unique_ptr<unsigned char[]> code_copy(new unsigned char[code.size()]);
    std::memcpy(code_copy.get(), code.data(), code.size());
    std::string out;
    DisassembleBytecode(&out, count, static_cast<int32_t>(pool.size()), pool_copy.get(),
                        code_copy.get(), static_cast<int32_t>(code.size()));
    CheckDisasmListingShape(out, static_cast<int32_t>(code.size()));
    // Every constant of a pool that adds up prints, whatever its entries refer to.
    std::vector<int32_t> index;
    // Pools that do not add up are left out, since there is no usable index for them; the listing
    // above has already covered their error path.
    if (IndexConstantPool(count, static_cast<int32_t>(pool.size()), pool_copy.get(), &index)) {
      // Runs from 0 to count inclusive, one step outside the valid indexes at either end. The text
      // is dropped: the point is that printing returns and reads nothing beyond the copy.
      for (int32_t i = 0; i <= count; ++i) PrintConstant(pool_copy.get(), index, i);
    }
  }
}

}  // namespace
}  // namespace disasm_bytecode
}  // namespace vurevured_java_agent
