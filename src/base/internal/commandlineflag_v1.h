// The adapter that lets one older-style flag (a plain global variable) live in the core library's
// flag registry: CommandLineV1Flag implements core::CommandLineFlag over the variable's address
// and the address of its default, with the value operations of its type.
//
// Objects are created by FlagRegisterer at static construction and never destroyed. Every
// operation takes the flag's own lock (reads shared). The variable itself is also read and
// written directly by its owner without the lock; a direct write is noticed by comparing the
// value with the default (the flag then counts as modified).
#ifndef BASE_INTERNAL_COMMANDLINEFLAG_V1_H_
#define BASE_INTERNAL_COMMANDLINEFLAG_V1_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/flags/commandlineflag.h"
#include "core/flags/internal/flag.h"
#include "core/synchronization/mutex.h"

struct CommandLineFlagInfo;

namespace base_flags_internal {

// A validator of any of the six value types, stored type-erased; called with the flag's name and
// the value (bool, int32_t, int64_t, uint64_t, double, or const std::string&).
using ValidatorFn = void (*)();  // the generic function pointer type

// The value types of older-style flags.
enum class V1Type { kBool, kInt32, kInt64, kUint64, kDouble, kString, kOther };

class CommandLineV1Flag final : public core::CommandLineFlag {
 public:
  CommandLineV1Flag(const char* name, const char* filename, core::flags_internal::FlagOpFn op,
                    const char* help, void* current, void* default_value);

  core::string_view Name() const override { return name_; }
  std::string Filename() const override;
  std::string Help() const override { return help_; }
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;

  // "bool", "int32", "int64", "uint64", "double", "string", or empty for any other type.
  std::string_view TypeWord() const;
  bool HasValidatorFn() const;
  // Installs a validator (see SetValidatorLocked); false when another one is already set.
  bool SetValidator(ValidatorFn fn);
  // Fills the older description record.
  void FillInfo(CommandLineFlagInfo* info);
  const void* current_value() const { return current_; }

 private:
  friend class V1FlagState;
  friend CommandLineV1Flag* FindV1FlagByValue(const void* current);

  bool ParseFrom(core::string_view value, core::flags_internal::FlagSettingMode set_mode,
                 core::flags_internal::ValueSource source, std::string& error) override;
  core::flags_internal::FlagFastTypeId TypeId() const override;
  std::unique_ptr<core::flags_internal::FlagStateInterface> SaveState() override;
  void Read(void* dst) const override;
  bool IsCoreFlag() const override { return false; }
  bool IsModified() const override;
  bool ValidateDefaultValue() const override;
  bool IsSpecifiedOnCommandLine() const override;
  bool ValidateInputValue(core::string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override {}

  // The rest need mu_ held.
  bool SetValidatorLocked(ValidatorFn fn);
  // Parses into a copy of the default, validates, and on success stores it at `dst`.
  bool TryParseLocked(void* dst, core::string_view text, std::string* error);
  bool InvokeValidator(const void* value) const;
  // Whether the owner assigned the variable directly (it differs from the default).
  bool ChangedDirectly(const void* a, const void* b) const;
  void NoteDirectChangeLocked();

  const char* const name_;
  const char* const filename_;
  const core::flags_internal::FlagOpFn op_;
  const char* const help_;
  const V1Type type_;
  mutable core::Mutex mu_;
  bool modified_ = false;
  bool on_command_line_ = false;
  void* const default_;
  void* const current_;
  int64_t counter_ = 0;  // bumped by every successful change and validator change
  ValidatorFn validator_ = nullptr;
  // The flag made before this one; fixed before this flag is published.
  CommandLineV1Flag* next_made_ = nullptr;
};

// The operations of a value type the layer does not know: parsing always fails and the value
// prints as the empty string.
void* OpaqueFlagOps(core::flags_internal::FlagOp op, const void* v1, void* v2, void* v3);

// The flag whose variable lives at `current`, or null.
CommandLineV1Flag* FindV1FlagByValue(const void* current);

}  // namespace base_flags_internal

#endif  // BASE_INTERNAL_COMMANDLINEFLAG_V1_H_
