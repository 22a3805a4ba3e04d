// core::CommandLineFlag: the reflection interface of one command-line flag, whatever defines it
// (a typed flag, an old-style flag of the process runtime's flag layer, or a retired name).
//
// Flag objects live for the whole process and are never deleted through this interface, which
// therefore has no virtual destructor. Every operation is thread-safe; value operations take the
// flag's own lock.
#ifndef CORE_FLAGS_COMMANDLINEFLAG_H_
#define CORE_FLAGS_COMMANDLINEFLAG_H_

#include <memory>
#include <string>

#include "core/base/internal/fast_type_id.h"
#include "core/strings/string_view.h"

namespace core {
namespace flags_internal {

// How ParseFrom treats the parsed value.
enum FlagSettingMode {
  kSetFlagValue = 0,      // store it as the current value
  kSetFlagIfDefault = 1,  // store it only when the flag was never modified
  kSetFlagDefault = 2,    // make it the new default (and the value, unless modified)
};

// Where a value comes from: the command line sets the flag's on-command-line mark.
enum ValueSource {
  kSourceCommandLine = 0,
  kSourceProgrammatic = 1,
};

using FlagFastTypeId = base_internal::FastTypeIdType;

// A saved state of one flag; Restore puts it back.
class FlagStateInterface {
 public:
  virtual ~FlagStateInterface();
  virtual void Restore() const = 0;
};

class PrivateHandleAccessor;

}  // namespace flags_internal

class CommandLineFlag {
 public:
  constexpr CommandLineFlag() = default;
  CommandLineFlag(const CommandLineFlag&) = delete;
  CommandLineFlag& operator=(const CommandLineFlag&) = delete;

  // Whether the flag holds values of type T.
  template <typename T>
  bool IsOfType() const {
    return TypeId() == base_internal::FastTypeId<T>();
  }

  // Sets the current value from text, as a program would (not from the command line). False with
  // an explanation in *error when the text is not a valid value.
  bool ParseFrom(string_view value, std::string* error);

  virtual string_view Name() const = 0;
  // The defining file, normalised by the usage configuration.
  virtual std::string Filename() const = 0;
  virtual std::string Help() const = 0;
  virtual bool IsRetired() const;
  virtual std::string DefaultValue() const = 0;
  virtual std::string CurrentValue() const = 0;

 protected:
  ~CommandLineFlag() = default;

 private:
  friend class flags_internal::PrivateHandleAccessor;

  virtual bool ParseFrom(string_view value, flags_internal::FlagSettingMode set_mode,
                         flags_internal::ValueSource source, std::string& error) = 0;
  virtual flags_internal::FlagFastTypeId TypeId() const = 0;
  virtual std::unique_ptr<flags_internal::FlagStateInterface> SaveState() = 0;
  // Copies the value into uninitialised storage for the flag's type.
  virtual void Read(void* dst) const = 0;
  // False only for the old-style flags of the process runtime.
  virtual bool IsCoreFlag() const;
  virtual bool IsModified() const = 0;
  // False when the flag's default value fails its validator and was never replaced.
  virtual bool ValidateDefaultValue() const;
  virtual bool IsSpecifiedOnCommandLine() const = 0;
  virtual bool ValidateInputValue(string_view value) const = 0;
  virtual void CheckDefaultValueParsingRoundtrip() const = 0;
  // The defining file as written at the definition, before normalisation; null when the flag
  // does not keep one.
  virtual const char* RawFilename() const;
};

namespace flags_internal {

// The library's own access to the private operations of a flag.
class PrivateHandleAccessor {
 public:
  static FlagFastTypeId TypeId(const CommandLineFlag& flag) { return flag.TypeId(); }
  static std::unique_ptr<FlagStateInterface> SaveState(CommandLineFlag& flag) {
    return flag.SaveState();
  }
  static bool IsCoreFlag(const CommandLineFlag& flag) { return flag.IsCoreFlag(); }
  static bool IsModified(const CommandLineFlag& flag) { return flag.IsModified(); }
  static bool IsSpecifiedOnCommandLine(const CommandLineFlag& flag) {
    return flag.IsSpecifiedOnCommandLine();
  }
  static bool ValidateDefaultValue(const CommandLineFlag& flag) {
    return flag.ValidateDefaultValue();
  }
  static bool ValidateInputValue(const CommandLineFlag& flag, string_view value) {
    return flag.ValidateInputValue(value);
  }
  static void CheckDefaultValueParsingRoundtrip(const CommandLineFlag& flag) {
    flag.CheckDefaultValueParsingRoundtrip();
  }
  static void Read(const CommandLineFlag& flag, void* dst) { flag.Read(dst); }
  static const char* RawFilename(const CommandLineFlag& flag) { return flag.RawFilename(); }
  static bool ParseFrom(CommandLineFlag& flag, string_view value, FlagSettingMode set_mode,
                        ValueSource source, std::string& error) {
    return flag.ParseFrom(value, set_mode, source, error);
  }
};

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_COMMANDLINEFLAG_H_
