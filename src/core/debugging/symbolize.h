// Symbolization: the name of the function that contains a code address of this process.
//
// `Symbolize` reads the ELF symbol tables (.symtab, then .dynsym) of the file mapped at the
// address, or the vDSO's dynamic symbols for addresses in no file, and demangles the name. Each
// object file is opened and mapped read-only once (raw system calls), and each of its symbol
// tables indexed by address at its first look-up; the cached symbolizer instance keeps the
// descriptors (close-on-exec), mappings and indexes. A file that cannot be mapped is read with
// plain system calls instead. It is async-signal-safe: memory comes only from a signal-safe
// low-level arena, all buffers have fixed sizes, the only locks are try-locks and the arena's
// signal-blocking one, and errno is kept. Repeated addresses are answered from a cache;
// libraries loaded after the first look-up are found because a miss re-reads the process's
// mappings. A library removed or renamed over after it was loaded (named "PATH (deleted)" in the
// maps file) is read through its mapping, /proc/self/map_files, where the process has the
// privilege to open mappings.
#ifndef CORE_DEBUGGING_SYMBOLIZE_H_
#define CORE_DEBUGGING_SYMBOLIZE_H_

namespace core {

// Prepares symbolization; called once from process start-up, before any signal handler may
// symbolize. Finds the vDSO and resolves the program's own file (through "/proc/self/exe", or
// else `argv0` as given at start-up) so that no path is ever resolved inside a signal handler.
// Not signal-safe, and not thread-safe with respect to a concurrent `Symbolize`.
void InitializeSymbolizer(const char* argv0);

// Writes the demangled name of the function containing `pc` into `out` and returns true when a
// name was found and `out_size` > 0. A name longer than `out_size` - 1 is cut and ends in up to
// three dots ("..."), always NUL-terminated. `out_size` must not be negative (the process aborts).
bool Symbolize(const void* pc, char* out, int out_size);

}  // namespace core

#endif  // CORE_DEBUGGING_SYMBOLIZE_H_
