/*
 * Implements flags whose current and default values sit behind untyped pointers and are handled
 * through one operations function per type. Constructing a flag pushes it onto a global list,
 * which the lookup by variable address walks without a lock. New text goes through ParseFrom,
 * which first notes direct writes to the variable, then parses into a scratch copy, runs the
 * validator and copies the result on success. The mutable state is guarded by mu_; methods ending
 * in Locked, and InvokeValidator, are called with it held.
 */
#include "base/internal/commandlineflag_v1.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include "base/commandlineflags.h"
#include "core/base/internal/fast_type_id.h"
#include "core/base/internal/raw_logging.h"
#include "core/flags/usage_config.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"

namespace base_flags_internal {

using core::flags_internal::FlagOp;
using core::flags_internal::FlagOpFn;
using core::flags_internal::FlagSettingMode;
using core::flags_internal::ValueSource;

namespace {

// An empty tag type whose id equals none of the known ones, so that a flag using OpaqueFlagOps is
// classed as kOther.
struct OpaqueFlagValue {};

V1Type TypeOf(FlagOpFn op) {
  // The operations of the known types are recognised by address first, which needs no call.
  using core::flags_internal::FlagOps;
  if (op == &FlagOps<bool>) return V1Type::kBool;
  if (op == &FlagOps<int32_t>) return V1Type::kInt32;
  if (op == &FlagOps<int64_t>) return V1Type::kInt64;
  if (op == &FlagOps<uint64_t>) return V1Type::kUint64;
  if (op == &FlagOps<double>) return V1Type::kDouble;
  if (op == &FlagOps<std::string>) return V1Type::kString;
  using core::base_internal::FastTypeId;
  // One template function can have different addresses in different shared libraries, so a miss
  // above is followed by a comparison of type ids.
  const auto id = core::flags_internal::FastTypeId(op);
  if (id == FastTypeId<bool>()) return V1Type::kBool;
  if (id == FastTypeId<int32_t>()) return V1Type::kInt32;
  if (id == FastTypeId<int64_t>()) return V1Type::kInt64;
  if (id == FastTypeId<uint64_t>()) return V1Type::kUint64;
  if (id == FastTypeId<double>()) return V1Type::kDouble;
  if (id == FastTypeId<std::string>()) return V1Type::kString;
  return V1Type::kOther;
}

// Every flag made so far, newest first, linked through next_made_. Flags are only ever added, so
// readers walk the list without a lock; there are few of them and they are looked up rarely.
std::atomic<CommandLineV1Flag*> newest_flag{nullptr};

// Owns a scratch value made by the flag's operations.
struct ScratchValue {
  // Starts as a copy of src, so that a parse has a fully constructed object to write to.
  ScratchValue(FlagOpFn o, const void* src) : op(o), value(core::flags_internal::Clone(o, src)) {}
  ~ScratchValue() { core::flags_internal::Delete(op, value); }
  FlagOpFn op;
  void* value;
};

}  // namespace

// Operations for values whose type is not known here. Copying does nothing, parsing returns null
// without touching the destination, and unparsing yields empty text.
void* OpaqueFlagOps(FlagOp op, const void*, void* v2, void* v3) {
  switch (op) {
    case FlagOp::kAlloc:
      // One byte gives the value a real address, which kDelete can later hand to operator delete.
      return ::operator new(1);
    case FlagOp::kDelete:
      ::operator delete(v2);
      return nullptr;
    case FlagOp::kCopy:
    case FlagOp::kCopyConstruct:
      return nullptr;
    case FlagOp::kSizeof:
      return nullptr;
    case FlagOp::kFastTypeId:
      return const_cast<void*>(core::base_internal::FastTypeId<OpaqueFlagValue>());
    case FlagOp::kRuntimeTypeId:
      return const_cast<std::type_info*>(&typeid(OpaqueFlagValue));
    case FlagOp::kParse:
      static_cast<void>(v3);
      return nullptr;
    case FlagOp::kUnparse:
      static_cast<std::string*>(v2)->clear();
      return nullptr;
    case FlagOp::kValueOffset:
      return nullptr;
  }
  return nullptr;
}

// Matches by the address of the variable, not by name, and returns null if no flag has it. The
// acquire load pairs with the release in the constructor, so a flag found here has its fields
// filled in.
CommandLineV1Flag* FindV1FlagByValue(const void* current) {
  // The newest flag of a variable wins, as a later registration replaces an earlier one.
  for (CommandLineV1Flag* flag = newest_flag.load(std::memory_order_acquire); flag != nullptr;
       flag = flag->next_made_) {
    if (flag->current_ == current) return flag;
  }
  return nullptr;
}

CommandLineV1Flag::CommandLineV1Flag(const char* name, const char* filename, FlagOpFn op,
                                     const char* help, void* current, void* default_value)
    : name_(name),
      filename_(filename),
      op_(op),
      help_(help != nullptr ? help : ""),
      type_(TypeOf(op)),
      default_(default_value),
      current_(current) {
  // Comes after all fields are set, because other threads can see the flag as soon as the exchange
  // succeeds. Nothing takes a flag off the list, so it must stay alive as long as lookups can run.
  CommandLineV1Flag* head = newest_flag.load(std::memory_order_relaxed);
  do {
    // A failed exchange loads the current head into head, so the link is set again before each new
    // try.
    next_made_ = head;
  } while (!newest_flag.compare_exchange_weak(head, this, std::memory_order_release,
                                              std::memory_order_relaxed));
}

std::string CommandLineV1Flag::Filename() const {
  return CleanFileName(filename_ != nullptr ? filename_ : "");
}

std::string CommandLineV1Flag::DefaultValue() const {
  core::ReaderMutexLock lock(&mu_);
  return core::flags_internal::Unparse(op_, default_);
}

std::string CommandLineV1Flag::CurrentValue() const {
  core::ReaderMutexLock lock(&mu_);
  return core::flags_internal::Unparse(op_, current_);
}

std::string_view CommandLineV1Flag::TypeWord() const {
  switch (type_) {
    case V1Type::kBool:
      return "bool";
    case V1Type::kInt32:
      return "int32";
    case V1Type::kInt64:
      return "int64";
    case V1Type::kUint64:
      return "uint64";
    case V1Type::kDouble:
      return "double";
    case V1Type::kString:
      return "string";
    case V1Type::kOther:
      break;
  }
  return "";
}

core::flags_internal::FlagFastTypeId CommandLineV1Flag::TypeId() const {
  return core::flags_internal::FastTypeId(op_);
}

void CommandLineV1Flag::Read(void* dst) const {
  core::ReaderMutexLock lock(&mu_);
  // Constructs the copy instead of assigning it, so dst must be raw storage of the right size and
  // alignment.
  core::flags_internal::CopyConstruct(op_, current_, dst);
}

bool CommandLineV1Flag::IsModified() const {
  core::ReaderMutexLock lock(&mu_);
  // A direct write to the variable shows up here once ParseFrom or FillInfo has noted it.
  return modified_;
}

bool CommandLineV1Flag::IsSpecifiedOnCommandLine() const {
  core::ReaderMutexLock lock(&mu_);
  return on_command_line_;
}

bool CommandLineV1Flag::ValidateDefaultValue() const {
  core::ReaderMutexLock lock(&mu_);
  // A modified flag no longer takes its value from the default, so the default is not checked.
  if (modified_) return true;
  return InvokeValidator(default_);
}

bool CommandLineV1Flag::ValidateInputValue(core::string_view value) const {
  core::ReaderMutexLock lock(&mu_);
  // The trial runs on a copy, so neither the flag's values nor its counter change.
  ScratchValue scratch(op_, default_);
  std::string ignored;
  return core::flags_internal::Parse(op_, value, scratch.value, &ignored) &&
         InvokeValidator(scratch.value);
}

bool CommandLineV1Flag::HasValidatorFn() const {
  core::ReaderMutexLock lock(&mu_);
  return validator_ != nullptr;
}

bool CommandLineV1Flag::SetValidator(ValidatorFn fn) {
  core::MutexLock lock(&mu_);
  return SetValidatorLocked(fn);
}

// Setting the same function again succeeds, and null removes the present validator. Replacing one
// validator directly by another is refused with a warning.
bool CommandLineV1Flag::SetValidatorLocked(ValidatorFn fn) {
  if (fn == validator_) return true;
  if (fn == nullptr || validator_ == nullptr) {
    validator_ = fn;
    ++counter_;
    return true;
  }
  CORE_INTERNAL_LOG(WARNING, core::StrCat("Ignoring SetValidator() for flag '", name_,
                                          "': validate-fn already registered"));
  return false;
}

// Casts the generic pointer back to the signature that belongs to type_. The registered function
// must really have that signature, as a call through a different function type is undefined.
// Without a validator any value passes.
bool CommandLineV1Flag::InvokeValidator(const void* value) const {
  if (validator_ == nullptr) return true;
  const ValidatorFn fn = validator_;
  switch (type_) {
    case V1Type::kBool:
      return reinterpret_cast<bool (*)(const char*, bool)>(fn)(name_,
                                                               *static_cast<const bool*>(value));
    case V1Type::kInt32:
      return reinterpret_cast<bool (*)(const char*, int32_t)>(fn)(
          name_, *static_cast<const int32_t*>(value));
    case V1Type::kInt64:
      return reinterpret_cast<bool (*)(const char*, int64_t)>(fn)(
          name_, *static_cast<const int64_t*>(value));
    case V1Type::kUint64:
      return reinterpret_cast<bool (*)(const char*, uint64_t)>(fn)(
          name_, *static_cast<const uint64_t*>(value));
    case V1Type::kDouble:
      return reinterpret_cast<bool (*)(const char*, double)>(fn)(
          name_, *static_cast<const double*>(value));
    case V1Type::kString:
      return reinterpret_cast<bool (*)(const char*, const std::string&)>(fn)(
          name_, *static_cast<const std::string*>(value));
    case V1Type::kOther:
      break;
  }
  // No signature is known for such a type, so the validator could not be called.
  CORE_INTERNAL_LOG(FATAL, core::StrCat("Flag '", name_,
                                        "' of encapsulated type should not have a validator"));
  std::abort();
}

bool CommandLineV1Flag::ChangedDirectly(const void* a, const void* b) const {
  switch (type_) {
    case V1Type::kBool:
      // Compares the stored bytes without reading them as bool, which would be undefined for a
      // byte other than 0 or 1.
      return memcmp(a, b, sizeof(bool)) != 0;
    case V1Type::kInt32:
      return *static_cast<const int32_t*>(a) != *static_cast<const int32_t*>(b);
    case V1Type::kInt64:
      return *static_cast<const int64_t*>(a) != *static_cast<const int64_t*>(b);
    case V1Type::kUint64:
      return *static_cast<const uint64_t*>(a) != *static_cast<const uint64_t*>(b);
    case V1Type::kDouble:
      // NaN differs from itself, so a NaN value counts as changed, while 0.0 and -0.0 count as
      // equal.
      return *static_cast<const double*>(a) != *static_cast<const double*>(b);
    case V1Type::kString:
      return *static_cast<const std::string*>(a) != *static_cast<const std::string*>(b);
    case V1Type::kOther:
      break;
  }
  // Values of other types cannot be compared here, so direct writes to them go unnoticed.
  return false;
}

void CommandLineV1Flag::NoteDirectChangeLocked() {
  // An unmodified flag holds the same value as its default, so a difference means that the program
  // assigned the variable itself. With default 5 and a direct write of 7, a later
  // kSetFlagIfDefault leaves the 7 alone. Writing 5 directly is not noticed.
  if (!modified_ && ChangedDirectly(current_, default_)) modified_ = true;
}

bool CommandLineV1Flag::TryParseLocked(void* dst, core::string_view text, std::string* error) {
  // Parsing and validation work on this copy, so a rejected text leaves dst as it was.
  ScratchValue scratch(op_, default_);
  std::string parse_error;
  if (!core::flags_internal::Parse(op_, text, scratch.value, &parse_error)) {
    // For an int32 flag port and the text abc this gives: Illegal value 'abc' specified for int32
    // flag 'port'. Without a type word the extra space is dropped as well.
    const std::string_view type_word = TypeWord();
    *error = core::StrCat("Illegal value '", text, "' specified for",
                          type_word.empty() ? "" : " ", type_word, " flag '", name_, "'");
    if (!parse_error.empty()) core::StrAppend(error, "; ", parse_error);
    return false;
  }
  if (!InvokeValidator(scratch.value)) {
    *error = core::StrCat("Failed validation of new value '",
                          core::flags_internal::Unparse(op_, scratch.value), "' for flag '",
                          name_, "'");
    return false;
  }
  // Counts accepted writes, by which a saved state can tell that the flag was set after it was
  // taken.
  ++counter_;
  core::flags_internal::Copy(op_, scratch.value, dst);
  return true;
}

bool CommandLineV1Flag::ParseFrom(core::string_view value, FlagSettingMode set_mode,
                                  ValueSource source, std::string& error) {
  core::MutexLock lock(&mu_);
  // Must precede the switch, whose cases depend on modified_: a new default would otherwise
  // overwrite a value that the program wrote directly.
  NoteDirectChangeLocked();
  switch (set_mode) {
    case core::flags_internal::kSetFlagDefault: {
      if (!TryParseLocked(default_, value, &error)) return false;
      // An unmodified flag follows its new default and still counts as unmodified.
      if (!modified_) core::flags_internal::Copy(op_, default_, current_);
      return true;
    }
    case core::flags_internal::kSetFlagIfDefault:
      // Succeeds without parsing, so a malformed text is not reported for a flag that is already
      // modified.
      if (modified_) return true;
      if (!TryParseLocked(current_, value, &error)) return false;
      modified_ = true;
      return true;
    case core::flags_internal::kSetFlagValue:
      if (!TryParseLocked(current_, value, &error)) return false;
      modified_ = true;
      // A later set from another source does not clear this mark.
      if (source == core::flags_internal::kSourceCommandLine) on_command_line_ = true;
      return true;
  }
  return false;
}

// A saved state of one older-style flag.
class V1FlagState : public core::flags_internal::FlagStateInterface {
 public:
  // Reads the flag's fields without locking, so the caller must hold mu_, as SaveState does. It
  // keeps a reference, so the flag must outlive the saved state.
  explicit V1FlagState(CommandLineV1Flag& flag)
      : flag_(flag),
        counter_(flag.counter_),
        validator_(flag.validator_),
        modified_(flag.modified_),
        on_command_line_(flag.on_command_line_),
        value_(core::flags_internal::Clone(flag.op_, flag.current_)) {}
  ~V1FlagState() override { core::flags_internal::Delete(flag_.op_, value_); }

  void Restore() const override {
    std::string value;
    {
      core::MutexLock lock(&flag_.mu_);
      flag_.modified_ = modified_;
      flag_.on_command_line_ = on_command_line_;
      // The marks are put back even when the value needs no change. The counter reveals sets made
      // through the flag, the comparison direct writes to the variable.
      if (flag_.counter_ == counter_ && !flag_.ChangedDirectly(flag_.current_, value_)) return;
      core::flags_internal::Copy(flag_.op_, value_, flag_.current_);
      // Restoring is a change too, so the counter moves forward and does not return to the saved
      // number.
      ++flag_.counter_;
      flag_.SetValidatorLocked(validator_);
      value = core::flags_internal::Unparse(flag_.op_, flag_.current_);
    }
    // Called after the block above has released mu_, because this method takes the lock itself. A
    // failure is logged, but the restored value stays.
    if (!flag_.ValidateInputValue(value)) {
      LOG(WARNING) << "Saved value " << value << " did not pass validation for flag "
                   << flag_.name_;
    }
    LOG(INFO) << "Restore saved value of " << flag_.name_ << " to: " << value;
  }

 private:
  CommandLineV1Flag& flag_;
  const int64_t counter_;
  const ValidatorFn validator_;
  const bool modified_;
  const bool on_command_line_;
  // Owned copy of the value, made by the flag's operations and freed by them in the destructor.
  void* const value_;
};

std::unique_ptr<core::flags_internal::FlagStateInterface> CommandLineV1Flag::SaveState() {
  core::MutexLock lock(&mu_);
  return std::make_unique<V1FlagState>(*this);
}

void CommandLineV1Flag::FillInfo(CommandLineFlagInfo* info) {
  {
    // Needs the exclusive lock, as noting a direct change may write modified_. The block ends
    // before HasValidatorFn, which locks again.
    core::MutexLock lock(&mu_);
    NoteDirectChangeLocked();
  }
  info->type = std::string(TypeWord());
  info->has_validator_fn = HasValidatorFn();
  // Points at the live variable, so the reader sees later changes and gets no lock with it.
  info->flag_ptr = current_;
}

}  // namespace base_flags_internal
