// The bytecode disassembler: one method's JVM bytecode, with the raw constant pool of its class,
// as text, one line per instruction ("     7: getfield #12; // Field=com.example.Foo.x : int"),
// constant-pool operands resolved to names, types and values. It keeps no state and needs no JVM:
// it reads only the two byte arrays it is given.
//
// The pool is given in the class-file layout (the entries one after the other, each led by its
// tag byte, no leading count); multi-byte values are big-endian.
//
// The bytes come from the JVM and are well formed, but the disassembler never trusts them: it
// reads nothing outside the two arrays and its recursion over constants is bounded. An
// instruction, switch padding or switch table that would run past the end of the bytecode is
// shown as one line "truncated instruction", which ends the listing; a constant that refers to the
// unusable second slot of an 8-byte constant, back into its own chain of references, or deeper
// than any well-formed constant nests (a NameAndType inside a ref inside a MethodHandle) is shown
// as "#<bad reference>".
#ifndef VUREVURED_JAVA_AGENT_DISASM_BYTECODE_H_
#define VUREVURED_JAVA_AGENT_DISASM_BYTECODE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vurevured_java_agent {
namespace disasm_bytecode {

// The mnemonics of opcodes 0x00 to 0xc9.
inline constexpr int kOpcodeCount = 202;
extern const char* const kOpcodeNamesTab[kOpcodeCount];

// The names of the method-handle reference kinds 1 to 9 (element 0 is kind 1).
inline constexpr int kMethodHandleKindCount = 9;
extern const char* const kMethodHandleSubTypesTab[kMethodHandleKindCount];

// Appends the disassembly of `bytecode_length` bytes at `bytecode` to `out`. `pool_count` is the
// pool's entry count as the class file states it (at least 1: index 0 is never used), and
// `pool_length` the byte length of `pool`. A pool whose entries do not add up to exactly those
// counts gives "Error occured while parsing the constant pool.\n" (and an INFO log line) and no
// instruction lines.
void DisassembleBytecode(std::string* out, int32_t pool_count, int32_t pool_length,
                         const unsigned char* pool, const unsigned char* bytecode,
                         int32_t bytecode_length);

// The pool index: the byte offset of every entry of `pool`, one element per pool index; element 0
// and the second slot of an 8-byte constant hold 0. False when the entries do not add up to
// `pool_count` indexes and `pool_length` bytes exactly.
bool IndexConstantPool(int32_t pool_count, int32_t pool_length, const unsigned char* pool,
                       std::vector<int32_t>* index);

// The text of constant `cp_index` of a pool that IndexConstantPool accepted, with `index` its
// result.
std::string PrintConstant(const unsigned char* pool, const std::vector<int32_t>& index,
                          int32_t cp_index);

}  // namespace disasm_bytecode
}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_DISASM_BYTECODE_H_
