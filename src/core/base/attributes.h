// Compiler attributes and branch hints used across the tree, spelled once.
#ifndef CORE_BASE_ATTRIBUTES_H_
#define CORE_BASE_ATTRIBUTES_H_

#define CORE_PREDICT_TRUE(x) (__builtin_expect(!!(x), 1))
#define CORE_PREDICT_FALSE(x) (__builtin_expect(!!(x), 0))

#define CORE_ATTRIBUTE_ALWAYS_INLINE __attribute__((always_inline))
#define CORE_ATTRIBUTE_NOINLINE __attribute__((noinline))
// Calls in the function stay calls: its frame is on the stack while a callee runs.
#if defined(__clang__)
#define CORE_ATTRIBUTE_NO_TAIL_CALL __attribute__((disable_tail_calls))
#else
#define CORE_ATTRIBUTE_NO_TAIL_CALL __attribute__((optimize("no-optimize-sibling-calls")))
#endif
#define CORE_ATTRIBUTE_WEAK __attribute__((weak))
#define CORE_ATTRIBUTE_UNUSED __attribute__((unused))
#define CORE_ATTRIBUTE_COLD __attribute__((cold))
#define CORE_ATTRIBUTE_SECTION(name) __attribute__((section(#name))) __attribute__((noinline))
#define CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#define CORE_ATTRIBUTE_NO_SANITIZE_MEMORY
#define CORE_ATTRIBUTE_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#define CORE_PRINTF_ATTRIBUTE(string_index, first_to_check) \
  __attribute__((format(printf, string_index, first_to_check)))

// A variable with static storage that must be initialised before any constructor runs.
#define CORE_CONST_INIT constinit

// Internal data that hot paths reach, kept local to the object when the code is built into a
// self-contained shared object (CORE_SELF_CONTAINED_SHARED_OBJECT: the preloadable allocator,
// which exports only its entry points): position-independent code then addresses it directly,
// instead of loading its address from the global offset table and holding it in a register.
// Empty elsewhere, where such data must stay one definition for the whole process.
#ifdef CORE_SELF_CONTAINED_SHARED_OBJECT
#define CORE_ATTRIBUTE_OBJECT_LOCAL __attribute__((visibility("hidden")))
#else
#define CORE_ATTRIBUTE_OBJECT_LOCAL
#endif

#endif  // CORE_BASE_ATTRIBUTES_H_
