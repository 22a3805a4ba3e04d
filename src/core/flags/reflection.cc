#include "core/flags/reflection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/flags/internal/registry.h"
#include "core/flags/internal/usage.h"
#include "core/flags/usage_config.h"
#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace flags_internal {
namespace {

// Conflicts are found while static initialisers run, possibly before the standard streams are
// constructed: the report is one raw write to standard error, then the fatal-usage hook, then exit
// status 1. Callers release the registry lock first, so that exit handlers and static destructors
// that look flags up do not wait on it for ever.
[[noreturn]] void ReportRegistrationConflict(const std::string& message) {
  const std::string line = StrCat("ERROR: ", message, "\n");
  raw_log_internal::AsyncSignalSafeWriteToStderr(line.data(), line.size());
  CoreInternalReportFatalUsageError(message);
  std::exit(1);
}

// Whether the flag was defined under exactly the text `filename`. Normalisation is a function of
// the text, so equal texts agree after it as well and need not be normalised to be compared.
bool SameRawFilename(const CommandLineFlag& flag, const char* filename) {
  const char* raw = PrivateHandleAccessor::RawFilename(flag);
  return raw != nullptr && (raw == filename || std::strcmp(raw, filename) == 0);
}

// The registry's table is allocated once per process; it takes no part in the container
// profiler's sampling, which would otherwise make its first decision during static
// initialisation.
template <typename T>
struct UnsampledAllocator : std::allocator<T> {
  using value_type = T;
  UnsampledAllocator() = default;
  template <typename U>
  constexpr UnsampledAllocator(const UnsampledAllocator<U>&) noexcept {}
  template <typename U>
  struct rebind {
    using other = UnsampledAllocator<U>;
  };
};

// What a retired flag gives as its file.
constexpr char kRetiredFilename[] = "RETIRED";

// Room for the flags of a large program, so that registration does not regrow the table.
constexpr size_t kExpectedFlagCount = 224;

class FlagRegistry {
 public:
  FlagRegistry() { flags_.reserve(kExpectedFlagCount); }

  static FlagRegistry& GlobalRegistry() {
    // Never destroyed, so flags can be found from static destructors and exit handlers.
    static FlagRegistry* global_registry = new FlagRegistry;
    return *global_registry;
  }

  void RegisterFlag(CommandLineFlag& flag, const char* filename);
  CommandLineFlag* FindFlag(string_view name);
  void Finalize();
  void ForEach(const std::function<void(CommandLineFlag&)>& visitor);

 private:
  std::string ConflictLocked(CommandLineFlag& old_flag, CommandLineFlag& flag);

  using FlagMap = flat_hash_map<string_view, CommandLineFlag*,
                                container_internal::hash_default_hash<string_view>,
                                container_internal::hash_default_eq<string_view>,
                                UnsampledAllocator<std::pair<const string_view, CommandLineFlag*>>>;

  FlagMap flags_;                                       // guarded by lock_
  std::vector<CommandLineFlag*> flat_flags_;            // immutable once finalized_ is set
  std::atomic<bool> finalized_flags_{false};
  Mutex lock_;
};

void FlagRegistry::RegisterFlag(CommandLineFlag& flag, const char* filename) {
  if (filename != nullptr && !SameRawFilename(flag, filename)) {
    std::string flag_file = flag.Filename();
    std::string registered_file = GetUsageConfig().normalize_filename(filename);
    if (flag_file != registered_file) {
      ReportRegistrationConflict(StrCat(
          "Inconsistency between flag object and registration for flag '", flag.Name(),
          "', likely due to duplicate flags or an ODR violation. Relevant files: ", flag_file,
          " and ", registered_file));
    }
  }

  std::string conflict;
  {
    MutexLock lock(&lock_);
    auto [it, inserted] = flags_.try_emplace(flag.Name(), &flag);
    if (inserted) return;
    conflict = ConflictLocked(*it->second, flag);
  }
  if (!conflict.empty()) ReportRegistrationConflict(conflict);
}

// A flag's file for a conflict report. A retired flag's Filename would first report the access
// through the standard error stream, which static initialisers may not have yet.
std::string ReportedFilename(const CommandLineFlag& flag) {
  return flag.IsRetired() ? std::string(kRetiredFilename) : flag.Filename();
}

// The report for a second registration of `old_flag`'s name, or nothing when it is allowed (a
// name retired again with the same type).
std::string FlagRegistry::ConflictLocked(CommandLineFlag& old_flag, CommandLineFlag& flag) {
  if (flag.IsRetired() != old_flag.IsRetired()) {
    CommandLineFlag& defined = flag.IsRetired() ? old_flag : flag;
    return StrCat("Retired flag '", flag.Name(), "' was defined normally in file '",
                  defined.Filename(), "'.");
  }
  if (PrivateHandleAccessor::TypeId(flag) != PrivateHandleAccessor::TypeId(old_flag)) {
    return StrCat("Flag '", flag.Name(),
                  "' was defined more than once but with differing types. Defined in files '",
                  ReportedFilename(old_flag), "' and '", ReportedFilename(flag), "'.");
  }
  if (old_flag.IsRetired()) return "";
  if (old_flag.Filename() != flag.Filename()) {
    return StrCat("Flag '", flag.Name(), "' was defined more than once (in files '",
                  old_flag.Filename(), "' and '", flag.Filename(), "').");
  }
  return StrCat(
      "Something is wrong with flag '", flag.Name(), "' in file '", flag.Filename(),
      "'. One possibility: file '", flag.Filename(),
      "' is being linked both statically and dynamically into this executable. e.g. some files "
      "listed as srcs to a test and also listed as srcs of some shared lib deps of the same "
      "test.");
}

CommandLineFlag* FlagRegistry::FindFlag(string_view name) {
  if (finalized_flags_.load(std::memory_order_acquire)) {
    auto it = std::lower_bound(
        flat_flags_.begin(), flat_flags_.end(), name,
        [](const CommandLineFlag* flag, string_view n) { return flag->Name() < n; });
    if (it != flat_flags_.end() && (*it)->Name() == name) return *it;
  }
  MutexLock lock(&lock_);
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second;
}

void FlagRegistry::Finalize() {
  MutexLock lock(&lock_);
  if (finalized_flags_.load(std::memory_order_relaxed)) return;
  // Sorted by the names the map already holds: no virtual call or length count per comparison.
  std::vector<std::pair<string_view, CommandLineFlag*>> by_name(flags_.begin(), flags_.end());
  std::sort(by_name.begin(), by_name.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  flat_flags_.reserve(by_name.size());
  for (const auto& entry : by_name) flat_flags_.push_back(entry.second);
  flags_.clear();
  finalized_flags_.store(true, std::memory_order_release);
}

void FlagRegistry::ForEach(const std::function<void(CommandLineFlag&)>& visitor) {
  if (finalized_flags_.load(std::memory_order_acquire)) {
    for (CommandLineFlag* flag : flat_flags_) visitor(*flag);
  }
  MutexLock lock(&lock_);
  for (const auto& entry : flags_) visitor(*entry.second);
}

// A name that is still accepted but means nothing; every access to its value is reported.
class RetiredFlagObj final : public CommandLineFlag {
 public:
  constexpr RetiredFlagObj(const char* name, FlagFastTypeId type_id)
      : name_(name), type_id_(type_id) {}

 private:
  string_view Name() const override { return name_; }
  std::string Filename() const override {
    OnAccess();
    return kRetiredFilename;
  }
  std::string Help() const override {
    OnAccess();
    return "";
  }
  bool IsRetired() const override { return true; }
  std::string DefaultValue() const override {
    OnAccess();
    return "";
  }
  std::string CurrentValue() const override {
    OnAccess();
    return "";
  }
  bool ParseFrom(string_view, FlagSettingMode, ValueSource, std::string&) override {
    OnAccess();
    return false;
  }
  FlagFastTypeId TypeId() const override { return type_id_; }
  std::unique_ptr<FlagStateInterface> SaveState() override { return nullptr; }
  void Read(void*) const override { OnAccess(); }
  bool IsModified() const override {
    OnAccess();
    return false;
  }
  bool IsSpecifiedOnCommandLine() const override {
    OnAccess();
    return false;
  }
  bool ValidateInputValue(string_view) const override {
    OnAccess();
    return true;
  }
  void CheckDefaultValueParsingRoundtrip() const override { OnAccess(); }

  void OnAccess() const {
    ReportUsageError(StrCat("Accessing retired flag '", name_, "'"), false);
  }

  const char* const name_;
  const FlagFastTypeId type_id_;
};

static_assert(sizeof(RetiredFlagObj) == kRetiredFlagObjSize);
static_assert(alignof(RetiredFlagObj) == kRetiredFlagObjAlignment);

}  // namespace

void ForEachFlag(std::function<void(CommandLineFlag&)> visitor) {
  FlagRegistry::GlobalRegistry().ForEach(visitor);
}

bool RegisterCommandLineFlag(CommandLineFlag& flag, const char* filename) {
  FlagRegistry::GlobalRegistry().RegisterFlag(flag, filename);
  return true;
}

void FinalizeRegistry() { FlagRegistry::GlobalRegistry().Finalize(); }

void Retire(const char* name, FlagFastTypeId type_id, char* buf) {
  auto* flag = ::new (static_cast<void*>(buf)) RetiredFlagObj(name, type_id);
  FlagRegistry::GlobalRegistry().RegisterFlag(*flag, nullptr);
}

}  // namespace flags_internal

CommandLineFlag* FindCommandLineFlag(string_view name) {
  if (name.empty()) return nullptr;
  return flags_internal::FlagRegistry::GlobalRegistry().FindFlag(name);
}

flat_hash_map<string_view, CommandLineFlag*> GetAllFlags() {
  flat_hash_map<string_view, CommandLineFlag*> result;
  flags_internal::ForEachFlag([&](CommandLineFlag& flag) {
    if (!flag.IsRetired()) result.try_emplace(flag.Name(), &flag);
  });
  return result;
}

}  // namespace core
