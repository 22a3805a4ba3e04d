// Typed command-line flags.
//
// Defining a flag (at namespace scope of a .cc file):
//
//   CORE_FLAG(int64_t, max_items, 1000, "Largest batch handled in one pass");
//   CORE_FLAG(bool, verbose_io, false, "Log every read").OnUpdate(&OnVerboseIoChange);
//
// makes a constant-initialised global FLAGS_max_items and registers it by name at static
// initialisation. Another file reaches it after CORE_DECLARE_FLAG(int64_t, max_items). Values are
// read with core::GetFlag(FLAGS_max_items) and written with core::SetFlag(&FLAGS_max_items, v).
// An update callback runs once when the flag is registered and after every change, never twice
// at the same time for one flag. CORE_RETIRED_FLAG(type, name) keeps a name that no longer means
// anything acceptable on command lines.
//
// The value type needs text forms (core/flags/marshalling.h). Reads of bool, integers, double and
// other trivially copyable types take no lock; strings and lists are copied under the flag's lock.
// Every operation is thread-safe and may run before main, in any order of static initialisers.
#ifndef CORE_FLAGS_FLAG_H_
#define CORE_FLAGS_FLAG_H_

#include <new>
#include <type_traits>

#include "core/base/internal/fast_type_id.h"
#include "core/flags/internal/flag.h"
#include "core/flags/internal/registry.h"

namespace core {

template <typename T>
using Flag = flags_internal::Flag<T>;

// The flag's current value (its default until something set it).
template <typename T>
T GetFlag(const Flag<T>& flag) {
  return flag.Get();
}

// Stores a new value; the update callback runs before this returns.
template <typename T, typename V>
void SetFlag(Flag<T>* flag, const V& v) {
  T value(v);
  flag->Set(value);
}

namespace flags_internal {

// The storage of one retired name.
template <typename T>
class RetiredFlag {
 public:
  void Retire(const char* flag_name) {
    flags_internal::Retire(flag_name, base_internal::FastTypeId<T>(), buf_);
  }

 private:
  alignas(kRetiredFlagObjAlignment) char buf_[kRetiredFlagObjSize];
};

struct FlagRegistrarEmpty {};

}  // namespace flags_internal
}  // namespace core

#define CORE_DECLARE_FLAG(Type, name) extern ::core::Flag<Type> FLAGS_##name

#define CORE_FLAG(Type, name, default_value, help)                                            \
  extern ::core::Flag<Type> FLAGS_##name;                                                    \
  struct CoreFlagDefaultGenFor##name {                                                        \
    static void Gen(void* dst) { ::new (dst) Type(default_value); }                           \
    /* A template, so that the integral branch is not instantiated for other types. */       \
    template <typename T = Type>                                                              \
    static constexpr ::core::flags_internal::FlagDefaultArg Arg() {                           \
      if constexpr (std::is_integral_v<T>) {                                                  \
        if (__builtin_constant_p(T(default_value))) {                                         \
          return ::core::flags_internal::InlineDefaultArg<T>(default_value);                  \
        }                                                                                     \
      }                                                                                       \
      return ::core::flags_internal::GenDefaultArg(&Gen);                                     \
    }                                                                                         \
  };                                                                                          \
  __attribute__((section("flags_help_cold"))) static const char FLAGS_help_##name[] = help;   \
  constinit ::core::Flag<Type> FLAGS_##name(#name, __FILE__,                                  \
                                            ::core::flags_internal::HelpArg(FLAGS_help_##name), \
                                            CoreFlagDefaultGenFor##name::Arg());              \
  [[maybe_unused]] static ::core::flags_internal::FlagRegistrar<Type> FLAGS_registrar_##name = \
      ::core::flags_internal::FlagRegistrar<Type>(&FLAGS_##name, __FILE__)

#define CORE_RETIRED_FLAG(Type, name)                                                     \
  static ::core::flags_internal::RetiredFlag<Type> RETIRED_FLAGS_##name;                  \
  [[maybe_unused]] static const ::core::flags_internal::FlagRegistrarEmpty                \
      RETIRED_FLAGS_REG_##name =                                                          \
          (RETIRED_FLAGS_##name.Retire(#name), ::core::flags_internal::FlagRegistrarEmpty{})

#endif  // CORE_FLAGS_FLAG_H_
