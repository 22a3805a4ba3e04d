/*
 * Turns one method's JVM bytecode into a text listing, resolving constant-pool operands to
 * readable names and values. DisassembleBytecode first has IndexConstantPool walk the pool once to
 * record where each entry starts, and gives up with an error text if the totals do not match. It
 * then steps through the code with a DisasmInstructionPrinter, which writes one instruction and
 * reports its length, and that length gives the next position. Operands naming a constant go
 * through PrintConstant, which follows references recursively with a small chain record that stops
 * cycles and excess depth. PrintConstant relies on an index that IndexConstantPool accepted.
 */
#include "vurevured/java/agent/disasm_bytecode.h"

#include <cstdio>
#include <cstring>

#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"
#include "javaprofiler/frame_names.h"

namespace vurevured_java_agent {
namespace disasm_bytecode {

// Indexed directly by opcode value, so the order is part of the meaning: one entry dropped or
// added shifts every later mnemonic. Twelve groups of 16 and a last one of 10 make the 202
// entries.
const char* const kOpcodeNamesTab[kOpcodeCount] = {
    // 0x00
    "nop", "aconst_null", "iconst_m1", "iconst_0", "iconst_1", "iconst_2", "iconst_3", "iconst_4",
    "iconst_5", "lconst_0", "lconst_1", "fconst_0", "fconst_1", "fconst_2", "dconst_0", "dconst_1",
    // 0x10
    "bipush", "sipush", "ldc", "ldc_w", "ldc2_w", "iload", "lload", "fload", "dload", "aload",
    "iload_0", "iload_1", "iload_2", "iload_3", "lload_0", "lload_1",
    // 0x20
    "lload_2", "lload_3", "fload_0", "fload_1", "fload_2", "fload_3", "dload_0", "dload_1",
    "dload_2", "dload_3", "aload_0", "aload_1", "aload_2", "aload_3", "iaload", "laload",
    // 0x30
    "faload", "daload", "aaload", "baload", "caload", "saload", "istore", "lstore", "fstore",
    "dstore", "astore", "istore_0", "istore_1", "istore_2", "istore_3", "lstore_0",
    // 0x40
    "lstore_1", "lstore_2", "lstore_3", "fstore_0", "fstore_1", "fstore_2", "fstore_3",
    "dstore_0", "dstore_1", "dstore_2", "dstore_3", "astore_0", "astore_1", "astore_2",
    "astore_3", "iastore",
    // 0x50
    "lastore", "fastore", "dastore", "aastore", "bastore", "castore", "sastore", "pop", "pop2",
    "dup", "dup_x1", "dup_x2", "dup2", "dup2_x1", "dup2_x2", "swap",
    // 0x60
    "iadd", "ladd", "fadd", "dadd", "isub", "lsub", "fsub", "dsub", "imul", "lmul", "fmul", "dmul",
    "idiv", "ldiv", "fdiv", "ddiv",
    // 0x70
    "irem", "lrem", "frem", "drem", "ineg", "lneg", "fneg", "dneg", "ishl", "lshl", "ishr", "lshr",
    "iushr", "lushr", "iand", "land",
    // 0x80
    "ior", "lor", "ixor", "lxor", "iinc", "i2l", "i2f", "i2d", "l2i", "l2f", "l2d", "f2i", "f2l",
    "f2d", "d2i", "d2l",
    // 0x90
    "d2f", "i2b", "i2c", "i2s", "lcmp", "fcmpl", "fcmpg", "dcmpl", "dcmpg", "ifeq", "ifne", "iflt",
    "ifge", "ifgt", "ifle", "if_icmpeq",
    // 0xa0
    "if_icmpne", "if_icmplt", "if_icmpge", "if_icmpgt", "if_icmple", "if_acmpeq", "if_acmpne",
    "goto", "jsr", "ret", "tableswitch", "lookupswitch", "ireturn", "lreturn", "freturn",
    "dreturn",
    // 0xb0
    "areturn", "return", "getstatic", "putstatic", "getfield", "putfield", "invokevirtual",
    "invokespecial", "invokestatic", "invokeinterface", "invokedynamic", "new", "newarray",
    "anewarray", "arraylength", "athrow",
    // 0xc0
    "checkcast", "instanceof", "monitorenter", "monitorexit", "wide", "multianewarray", "ifnull",
    "ifnonnull", "goto_w", "jsr_w"};

// Looked up with the reference kind minus one: kind 6 reads element 5, "REF_invokeStatic".
const char* const kMethodHandleSubTypesTab[kMethodHandleKindCount] = {
    "REF_getField",      "REF_getStatic",     "REF_putField",
    "REF_putStatic",     "REF_invokeVirtual", "REF_invokeStatic",
    "REF_invokeSpecial", "REF_newInvokeSpecial", "REF_invokeInterface"};

namespace {

// Constant-pool tags.
constexpr int kTagUtf8 = 1;
constexpr int kTagInteger = 3;
constexpr int kTagFloat = 4;
constexpr int kTagLong = 5;
constexpr int kTagDouble = 6;
constexpr int kTagClass = 7;
constexpr int kTagString = 8;
constexpr int kTagFieldref = 9;
constexpr int kTagMethodref = 10;
constexpr int kTagInterfaceMethodref = 11;
constexpr int kTagNameAndType = 12;
constexpr int kTagMethodHandle = 15;
constexpr int kTagMethodType = 16;
constexpr int kTagInvokeDynamic = 18;

// Opcodes with operands or texts of their own.
constexpr int kOpBipush = 0x10;
constexpr int kOpSipush = 0x11;
constexpr int kOpLdc = 0x12;
constexpr int kOpLdcW = 0x13;
constexpr int kOpLdc2W = 0x14;
// Iload to aload, istore to astore, ifeq to jsr and getstatic to invokestatic are tested as ranges
// by their first and last opcode, so the ones in between have no constant here.
constexpr int kOpIload = 0x15;
constexpr int kOpAload = 0x19;
constexpr int kOpIstore = 0x36;
constexpr int kOpAstore = 0x3a;
constexpr int kOpIinc = 0x84;
constexpr int kOpIfeq = 0x99;
constexpr int kOpJsr = 0xa8;
constexpr int kOpRet = 0xa9;
constexpr int kOpTableswitch = 0xaa;
constexpr int kOpLookupswitch = 0xab;
constexpr int kOpGetstatic = 0xb2;
constexpr int kOpInvokestatic = 0xb8;
constexpr int kOpInvokeinterface = 0xb9;
constexpr int kOpInvokedynamic = 0xba;
constexpr int kOpNew = 0xbb;
constexpr int kOpNewarray = 0xbc;
constexpr int kOpAnewarray = 0xbd;
constexpr int kOpCheckcast = 0xc0;
constexpr int kOpInstanceof = 0xc1;
constexpr int kOpWide = 0xc4;
constexpr int kOpMultianewarray = 0xc5;
constexpr int kOpIfnull = 0xc6;
constexpr int kOpIfnonnull = 0xc7;
constexpr int kOpGotoW = 0xc8;
constexpr int kOpJsrW = 0xc9;
// Equals kOpcodeCount - 1; an opcode byte must be compared with it before it indexes
// kOpcodeNamesTab.
constexpr int kLastOpcode = kOpJsrW;

// The deepest well-formed nesting of constants is a MethodHandle (depth 0) naming a ref (1) whose
// NameAndType (2) names its Utf8 texts (3); a reference deeper than that is malformed.
constexpr int kMaxConstantDepth = 3;

constexpr char kDisasmBadReference[] = "#<bad reference>";
constexpr char kDisasmTruncated[] = "truncated instruction";
constexpr char kDisasmPoolError[] = "Error occured while parsing the constant pool.\n";
constexpr char kDisasmCaseIndent[] = "\n        ";

uint32_t DisasmU16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Each byte is widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t DisasmU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads the same bits as two's complement: ff ff ff fe gives -2. Switch bounds, wide branch
// offsets and int constants need the sign.
int32_t DisasmS32(const unsigned char* p) { return static_cast<int32_t>(DisasmU32(p)); }

// The byte size of the pool entry with tag `tag` whose bytes start at `entry`, reading at most
// `available` bytes; 0 when the entry's own length field does not fit.
int64_t DisasmPoolEntrySize(const unsigned char* entry, int64_t available) {
  // Reads the tag without a check, so the caller must have at least one byte available.
  switch (entry[0]) {
    case kTagUtf8:
      if (available < 3) return 0;
      // Tag byte, two length bytes, then the text: the Utf8 entry for "int" takes 3 + 3 = 6 bytes.
      return 3 + int64_t{DisasmU16(entry + 1)};
    case kTagInteger:
    case kTagFloat:
    case kTagFieldref:
    case kTagMethodref:
    case kTagInterfaceMethodref:
    case kTagNameAndType:
    case kTagInvokeDynamic:
      // Fixed sizes are returned without consulting `available`. An entry that overruns the pool
      // pushes the running offset past the pool length, and the final comparison in
      // IndexConstantPool then fails.
      return 5;
    case kTagLong:
    case kTagDouble:
      return 9;
    case kTagMethodHandle:
      return 4;
    default:
      // Class, String and MethodType come here: a tag and one 16-bit index.
      return 3;
  }
}

// A text right-aligned in a field of `width` characters, never cut.
void DisasmAppendPadded(std::string* out, int64_t value, int width) {
  // A 64-bit value needs at most 20 characters and the callers ask for widths of 6 and 7, so 32
  // bytes hold the result with its terminator. At width 6, 42 gets four leading spaces, while
  // 1234567 is written whole.
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "%*lld", width, static_cast<long long>(value));
  out->append(buffer);
}

// With a decimal point whatever the locale, which the JVM sets from the environment.
std::string DisasmFormatE(double value) { return core::StrFormat("%e", value); }

// The constants of one chain of references being printed, to refuse a reference back into it.
struct DisasmConstantChain {
  // One slot for each depth from 0 to kMaxConstantDepth, used as a stack; only the first `depth`
  // slots hold values.
  int32_t indexes[kMaxConstantDepth + 1];
  int depth = 0;

  bool Contains(int32_t cp_index) const {
    for (int i = 0; i < depth; ++i) {
      if (indexes[i] == cp_index) return true;
    }
    return false;
  }
};

// Declared ahead because it and DisasmReferencedConstant call each other.
std::string PrintConstantInChain(const unsigned char* pool, const std::vector<int32_t>& index,
                                 int32_t cp_index, DisasmConstantChain* chain);

// The text of the constant that the 16-bit index at `p` names.
std::string DisasmReferencedConstant(const unsigned char* pool, const std::vector<int32_t>& index,
                               const unsigned char* p, DisasmConstantChain* chain) {
  return PrintConstantInChain(pool, index, static_cast<int32_t>(DisasmU16(p)), chain);
}

std::string PrintConstantInChain(const unsigned char* pool, const std::vector<int32_t>& index,
                                 int32_t cp_index, DisasmConstantChain* chain) {
  // Index 0 is never a constant, and the upper bound must be checked before index[cp_index] is
  // read below.
  if (cp_index < 1 || cp_index >= static_cast<int64_t>(index.size())) {
    return "#<Tag out of range>";
  }
  // Only entry 1 starts at offset 0: any other index there is the second slot of an 8-byte
  // constant.
  if (cp_index > 1 && index[cp_index] == 0) return kDisasmBadReference;
  // The depth test also protects the write on the next line: at depth 4 all four slots are taken.
  // A Class entry #5 that names #5 is caught by Contains on the second visit.
  if (chain->depth > kMaxConstantDepth || chain->Contains(cp_index)) return kDisasmBadReference;
  // Pushed here and popped at the end of the function. There must be no return in between, or the
  // constants resolved next would see a chain that is too long. Since siblings are popped, a
  // NameAndType may use one Utf8 entry for both its texts.
  chain->indexes[chain->depth++] = cp_index;

  const unsigned char* entry = pool + index[cp_index];
  const int tag = entry[0];
  std::string text;
  switch (tag) {
    case kTagUtf8:
      // The length comes from the entry, not from a terminator, and the bytes are copied without
      // decoding.
      text.assign(reinterpret_cast<const char*>(entry + 3), DisasmU16(entry + 1));
      break;
    case kTagInteger:
      text = core::StrCat("int ", DisasmS32(entry + 1));
      break;
    case kTagFloat: {
      const uint32_t bits = DisasmU32(entry + 1);
      float value;
      // Copying the bits reinterprets them without breaking aliasing rules: 0x3f800000 becomes 1.0
      // and prints as "float 1.000000e+00".
      std::memcpy(&value, &bits, sizeof(value));
      text = "float " + DisasmFormatE(value);
      break;
    }
    case kTagLong: {
      // The low word must stay unsigned: sign-extending it would overwrite the high word with
      // ones. Words ffffffff and fffffffe combine to -2, printed as "long -2l".
      const uint64_t bits = (uint64_t{DisasmU32(entry + 1)} << 32) | DisasmU32(entry + 5);
      text = core::StrCat("long ", static_cast<int64_t>(bits), "l");
      break;
    }
    case kTagDouble: {
      const uint64_t bits = (uint64_t{DisasmU32(entry + 1)} << 32) | DisasmU32(entry + 5);
      double value;
      std::memcpy(&value, &bits, sizeof(value));
      text = "double " + DisasmFormatE(value);
      break;
    }
    case kTagClass:
    case kTagMethodType:
      text = DisasmReferencedConstant(pool, index, entry + 1, chain);
      // Rewrites the resolved text in place, so the change applies only when the name is reached
      // through a Class or MethodType entry; a Utf8 entry printed directly keeps its raw form.
      vornel::javaprofiler::FixPath(&text);
      break;
    case kTagString:
      text = core::StrCat("string \"", DisasmReferencedConstant(pool, index, entry + 1, chain), "\"");
      break;
    case kTagFieldref:
    case kTagMethodref:
    case kTagInterfaceMethodref: {
      const char* kind = tag == kTagFieldref    ? "Field="
                         : tag == kTagMethodref ? "Method="
                                                : "Interface Method=";
      std::string klass = DisasmReferencedConstant(pool, index, entry + 1, chain);
      // The second reference is normally a NameAndType, which brings its own " : type" part:
      // "Field=" with com.example.Foo and "x : int" gives "Field=com.example.Foo.x : int".
      text = core::StrCat(kind, klass, ".", DisasmReferencedConstant(pool, index, entry + 3, chain));
      break;
    }
    case kTagNameAndType: {
      std::string name = DisasmReferencedConstant(pool, index, entry + 1, chain);
      std::string descriptor = DisasmReferencedConstant(pool, index, entry + 3, chain);
      // Only the descriptor is prettified, which is why it is resolved apart from the name.
      vornel::javaprofiler::PrettyPrintSignature(&descriptor);
      text = core::StrCat(name, " : ", descriptor);
      break;
    }
    case kTagMethodHandle: {
      const int kind = entry[1];
      // The kind is a raw byte from the pool, so it is range-checked before it selects a table
      // element. The reference follows it at entry + 2.
      if (kind >= 1 && kind <= kMethodHandleKindCount) {
        text = core::StrCat("Method Handle ", kMethodHandleSubTypesTab[kind - 1], " ",
                            DisasmReferencedConstant(pool, index, entry + 2, chain));
      } else {
        text = core::StrCat("Unexpected Method Handle reference kind ", kind);
      }
      break;
    }
    case kTagInvokeDynamic:
      // The first 16-bit value selects a bootstrap method and is not a pool index, so it is
      // printed as a number; only the second one is resolved.
      text = core::StrCat("Invoke Dynamic ", DisasmU16(entry + 1), ": ",
                          DisasmReferencedConstant(pool, index, entry + 3, chain));
      break;
    default:
      text = core::StrCat("#<unknown tag ", tag, ">");
      break;
  }
  --chain->depth;
  return text;
}

// Renders one instruction at `pc`; false when it runs past the end of the code. On success
// `*length` is the instruction's length in bytes.
class DisasmInstructionPrinter {
 public:
  // Nothing is copied: the pool, its index and the code must all outlive the printer.
  DisasmInstructionPrinter(const unsigned char* pool, const std::vector<int32_t>& pool_index,
                     const unsigned char* code, int64_t code_length)
      : pool_(pool), pool_index_(pool_index), code_(code), code_length_(code_length) {}

  // `pc` must lie inside the code, since the opcode is read before any bounds check. On false,
  // `out` may already hold a mnemonic and `*length` is not set, so the caller has to drop the
  // text.
  bool Print(int64_t pc, std::string* out, int64_t* length) {
    pc_ = pc;
    const int opcode = code_[pc];
    if (opcode > kLastOpcode) {
      // Opcodes 0xca to 0xff have no table entry. Counting them as one byte lets the listing
      // resume at the next byte.
      out->append("invalid bytecode, skipped");
      *length = 1;
      return true;
    }
    // These three have lengths that depend on more than the opcode, so they are handled before
    // OperandBytes is asked.
    if (opcode == kOpWide) return PrintWide(out, length);
    if (opcode == kOpTableswitch) return PrintTableswitch(out, length);
    if (opcode == kOpLookupswitch) return PrintLookupswitch(out, length);

    out->append(kOpcodeNamesTab[opcode]);
    const int64_t operands = OperandBytes(opcode);
    // This one check covers every operand read below, so each branch may read no more bytes than
    // OperandBytes returns for its opcode.
    if (!Fits(pc + 1, operands)) return false;
    *length = 1 + operands;
    const unsigned char* p = code_ + pc + 1;
    if (opcode == kOpBipush) {
      // The operand is signed: byte 0xff is -1, not 255.
      core::StrAppend(out, " ", static_cast<int8_t>(p[0]));
    } else if (opcode == kOpSipush) {
      core::StrAppend(out, " ", static_cast<int16_t>(DisasmU16(p)));
    } else if (opcode == kOpLdc) {
      // This form has a one-byte index and reaches only constants up to 255; the forms below carry
      // 16 bits.
      AppendConstant(out, p[0]);
    } else if (opcode == kOpLdcW || opcode == kOpLdc2W ||
               (opcode >= kOpGetstatic && opcode <= kOpInvokestatic) || opcode == kOpNew ||
               opcode == kOpAnewarray || opcode == kOpCheckcast || opcode == kOpInstanceof ||
               opcode == kOpInvokedynamic) {
      // For invokedynamic only the first two of its four operand bytes are the index; the other
      // two are skipped through the length.
      AppendConstant(out, DisasmU16(p));
    } else if ((opcode >= kOpIload && opcode <= kOpAload) ||
               (opcode >= kOpIstore && opcode <= kOpAstore) || opcode == kOpRet) {
      core::StrAppend(out, " ", p[0]);
    } else if (opcode == kOpIinc) {
      // The variable index is unsigned but the increment is signed: operands 01 ff print as "iinc
      // 1, -1".
      core::StrAppend(out, " ", p[0], ", ", static_cast<int8_t>(p[1]));
    } else if ((opcode >= kOpIfeq && opcode <= kOpJsr) || opcode == kOpIfnull ||
               opcode == kOpIfnonnull) {
      // Branch offsets count from the opcode's own position, so the sum is an absolute position
      // that matches the left column of the listing. At 20, operand ff f6 (-10) prints 10.
      core::StrAppend(out, " ", pc + static_cast<int16_t>(DisasmU16(p)));
    } else if (opcode == kOpGotoW || opcode == kOpJsrW) {
      core::StrAppend(out, " ", pc + DisasmS32(p));
    } else if (opcode == kOpInvokeinterface || opcode == kOpMultianewarray) {
      // Both opcodes have one more byte after the index, an argument count or a number of
      // dimensions. The fourth operand byte of invokeinterface is not shown.
      const uint32_t cp_index = DisasmU16(p);
      core::StrAppend(out, " #", cp_index, ", ", p[2], "; // ",
                      PrintConstant(pool_, pool_index_, static_cast<int32_t>(cp_index)));
    } else if (opcode == kOpNewarray) {
      out->append(ArrayTypeText(p[0]));
    }
    return true;
  }

 private:
  // Counts the bytes after the opcode. A new opcode needs the right value here as well as a branch
  // in Print, because both the bounds check and the step to the next instruction depend on it.
  static int64_t OperandBytes(int opcode) {
    switch (opcode) {
      case kOpBipush:
      case kOpLdc:
      case kOpRet:
      case kOpNewarray:
        return 1;
      case kOpSipush:
      case kOpLdcW:
      case kOpLdc2W:
      case kOpIinc:
      case kOpNew:
      case kOpAnewarray:
      case kOpCheckcast:
      case kOpInstanceof:
      case kOpIfnull:
      case kOpIfnonnull:
        return 2;
      case kOpMultianewarray:
        return 3;
      case kOpGotoW:
      case kOpJsrW:
      case kOpInvokeinterface:
      case kOpInvokedynamic:
        return 4;
      default:
        break;
    }
    if ((opcode >= kOpIload && opcode <= kOpAload) || (opcode >= kOpIstore && opcode <= kOpAstore)) {
      return 1;
    }
    if ((opcode >= kOpGetstatic && opcode <= kOpInvokestatic) ||
        (opcode >= kOpIfeq && opcode <= kOpJsr)) {
      return 2;
    }
    // The opcode stands alone. Fits accepts a count of zero at the very end of the code, so a
    // final return instruction passes.
    return 0;
  }

  static const char* ArrayTypeText(int type) {
    switch (type) {
      case 4: return " boolean";
      case 5: return " char";
      case 6: return " float";
      case 7: return " double";
      case 8: return " byte";
      case 9: return " short";
      case 10: return " int";
      case 11: return " long";
      default: return " BOGUS TYPE";
    }
  }

  // Whether `count` bytes starting at `offset` lie inside the code.
  bool Fits(int64_t offset, int64_t count) const {
    // Subtracting instead of adding offset and count keeps a large count from overflowing. With 10
    // bytes of code, offset 8 admits a count of 2 but not 3.
    return count >= 0 && offset <= code_length_ && count <= code_length_ - offset;
  }

  void AppendConstant(std::string* out, uint32_t cp_index) {
    core::StrAppend(out, " #", cp_index, "; // ",
                    PrintConstant(pool_, pool_index_, static_cast<int32_t>(cp_index)));
  }

  bool PrintWide(std::string* out, int64_t* length) {
    // A wide prefix can be the last byte of the code, so the opcode after it needs its own check.
    if (!Fits(pc_ + 1, 1)) return false;
    const int modified = code_[pc_ + 1];
    if (modified > kLastOpcode) {
      out->append("OPC_WIDE followed by invalid bytecode, skipped");
      *length = 2;
      return true;
    }
    // Prefix, opcode and 16-bit variable index make 4 bytes; iinc adds a 16-bit signed increment
    // and takes 6. The length counts from the prefix at pc_.
    const int64_t wide_length = modified == kOpIinc ? 6 : 4;
    if (!Fits(pc_, wide_length)) return false;
    const unsigned char* p = code_ + pc_ + 2;
    core::StrAppend(out, kOpcodeNamesTab[modified], " ", DisasmU16(p));
    if (modified == kOpIinc) core::StrAppend(out, ", ", static_cast<int16_t>(DisasmU16(p + 2)));
    *length = wide_length;
    return true;
  }

  // The offset of the first 32-bit value after the switch opcode's padding.
  int64_t SwitchValues() const { return pc_ + 1 + (4 - (pc_ + 1) % 4) % 4; }

  // `offset` is relative to the switch opcode at pc_, not to the table entry it was read from.
  void AppendCase(std::string* out, int64_t value, int32_t offset) {
    out->append(kDisasmCaseIndent);
    DisasmAppendPadded(out, value, 7);
    core::StrAppend(out, ": ", pc_ + offset, ";");
  }

  bool PrintTableswitch(std::string* out, int64_t* length) {
    out->append(kOpcodeNamesTab[kOpTableswitch]);
    const int64_t values = SwitchValues();
    // Default offset, low and high take 4 bytes each.
    if (!Fits(values, 12)) return false;
    const int32_t default_offset = DisasmS32(code_ + values);
    const int32_t low = DisasmS32(code_ + values + 4);
    const int32_t high = DisasmS32(code_ + values + 8);
    // Widened before subtracting, because the full int range holds 2^32 cases and would overflow
    // 32 bits. Low 1 and high 3 give 3 cases; a high below low gives none, leaving just the
    // default line.
    const int64_t cases = high < low ? 0 : int64_t{high} - low + 1;
    const int64_t table = values + 12;
    // Checked before the loop, so a huge claimed range ends as a truncated instruction instead of
    // producing output. For an opcode at 5 with 3 cases, the table starts at 20 and ends at 32, a
    // length of 27.
    if (!Fits(table, 4 * cases)) return false;
    core::StrAppend(out, " { // ", low, " to ", high);
    for (int64_t i = 0; i < cases; ++i) AppendCase(out, low + i, DisasmS32(code_ + table + 4 * i));
    core::StrAppend(out, kDisasmCaseIndent, "default: ", pc_ + default_offset, " }");
    *length = table + 4 * cases - pc_;
    return true;
  }

  bool PrintLookupswitch(std::string* out, int64_t* length) {
    out->append(kOpcodeNamesTab[kOpLookupswitch]);
    const int64_t values = SwitchValues();
    if (!Fits(values, 8)) return false;
    const int32_t default_offset = DisasmS32(code_ + values);
    const int32_t pair_count = DisasmS32(code_ + values + 4);
    // A negative count is treated as no pairs, which keeps the table size from going negative; the
    // heading still shows the count as stored.
    const int64_t pairs = pair_count < 0 ? 0 : pair_count;
    const int64_t table = values + 8;
    if (!Fits(table, 8 * pairs)) return false;
    core::StrAppend(out, " { // ", pair_count);
    for (int64_t i = 0; i < pairs; ++i) {
      // Each pair is 8 bytes, the match value and then its branch offset.
      const unsigned char* pair = code_ + table + 8 * i;
      AppendCase(out, DisasmS32(pair), DisasmS32(pair + 4));
    }
    core::StrAppend(out, kDisasmCaseIndent, "default: ", pc_ + default_offset, " }");
    *length = table + 8 * pairs - pc_;
    return true;
  }

  const unsigned char* pool_;
  const std::vector<int32_t>& pool_index_;
  const unsigned char* code_;
  const int64_t code_length_;
  // Set at the start of each Print call; the wide and switch helpers read it instead of taking a
  // parameter.
  int64_t pc_ = 0;
};

}  // namespace

// Walks the entries in order, because each one's start is known only from the sizes before it.
// After a false result the index may be partly filled and must not be passed to PrintConstant.
bool IndexConstantPool(int32_t pool_count, int32_t pool_length, const unsigned char* pool,
                       std::vector<int32_t>* index) {
  // Every index takes at least one byte of the pool: a count beyond that cannot add up, and is
  // refused before the index is sized by it.
  if (pool_count < 1 || pool_length < 0 || pool_count - 1 > pool_length) {
    index->clear();
    return false;
  }
  // Starting from zeros leaves 0 in the second slots that the walk skips, which is how
  // PrintConstantInChain recognises them.
  index->assign(pool_count, 0);
  int64_t cp_index = 1;
  int64_t offset = 0;
  // A pool with a count of 1 and no bytes has no entries; it skips the walk and still satisfies
  // the final comparison.
  if (pool_count >= 2 && pool_length >= 2) {
    while (true) {
      (*index)[cp_index] = static_cast<int32_t>(offset);
      // The entry and exit conditions of the loop leave at least two bytes here and keep cp_index
      // below pool_count, so both the tag read and the index write stay in bounds.
      const int64_t size = DisasmPoolEntrySize(pool + offset, pool_length - offset);
      if (size == 0) return false;
      const int tag = pool[offset];
      offset += size;
      // An 8-byte constant takes two indexes. A long followed by the Utf8 "x" has count 4 and
      // length 9 + 4 = 13, and yields offsets 0, 0, 0, 9.
      cp_index += (tag == kTagLong || tag == kTagDouble) ? 2 : 1;
      if (cp_index >= pool_count || offset + 1 >= pool_length) break;
    }
  }
  // Both totals must match exactly. This rejects leftover bytes, missing entries, an entry that
  // overruns the pool, and a long or double whose second slot would fall beyond the count.
  return offset == pool_length && cp_index == pool_count;
}

std::string PrintConstant(const unsigned char* pool, const std::vector<int32_t>& index,
                          int32_t cp_index) {
  // Each top-level constant starts with an empty chain, so depth counts from the constant being
  // printed.
  DisasmConstantChain chain;
  return PrintConstantInChain(pool, index, cp_index, &chain);
}

void DisassembleBytecode(std::string* out, int32_t pool_count, int32_t pool_length,
                         const unsigned char* pool, const unsigned char* bytecode,
                         int32_t bytecode_length) {
  std::vector<int32_t> index;
  if (!IndexConstantPool(pool_count, pool_length, pool, &index)) {
    out->append(kDisasmPoolError);
    LOG(INFO) << "Constant pool parsing error.";
    return;
  }
  DisasmInstructionPrinter printer(pool, index, bytecode, bytecode_length);
  int64_t pc = 0;
  // Gives Print the in-range position it requires; a length of zero or less yields no lines.
  while (pc < bytecode_length) {
    DisasmAppendPadded(out, pc, 6);
    out->append(": ");
    // Collected apart from `out` so that a half-written instruction is discarded and only the
    // truncation text follows the position.
    std::string text;
    int64_t length = 0;
    if (!printer.Print(pc, &text, &length)) {
      out->append(kDisasmTruncated);
      out->append("\n");
      return;
    }
    out->append(text);
    out->append("\n");
    // Each successful Print reports at least one byte, so the loop moves forward and ends.
    pc += length;
  }
}

}  // namespace disasm_bytecode
}  // namespace vurevured_java_agent
