/*
 * Holds the part of a flag that does not depend on its value type: operations on the value go
 * through op_, and the value lies at an offset from the FlagImpl. DataGuard runs Init once, on
 * first use, and hands out the lock that guards the default, the marks and writes to the value.
 * ParseFrom takes text and Write takes typed values; both store with StoreValue, which writes by
 * storage kind, marks the flag modified and runs the callback. SaveState and RestoreState compare
 * modification counts to notice stores in between.
 */
#include "core/flags/internal/flag.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/base/internal/raw_logging.h"
#include "core/flags/usage_config.h"
#include "core/strings/str_cat.h"

namespace core {
namespace flags_internal {
namespace {

// The location under which this file's messages are logged.
constexpr char kLogFile[] = "core/flags/internal/flag.cc";

void Log(LogSeverity severity, int line, const std::string& message) {
  raw_log_internal::internal_log_function(severity, kLogFile, line, message);
}

// Values of these types cannot fail to survive a round trip through text, so Write does not
// check them.
bool IsBuiltinType(FlagFastTypeId id) {
  static constexpr FlagFastTypeId kBuiltin[] = {
      base_internal::FastTypeId<bool>(),
      base_internal::FastTypeId<short>(),
      base_internal::FastTypeId<unsigned short>(),
      base_internal::FastTypeId<int>(),
      base_internal::FastTypeId<unsigned int>(),
      base_internal::FastTypeId<long>(),
      base_internal::FastTypeId<unsigned long>(),
      base_internal::FastTypeId<long long>(),
      base_internal::FastTypeId<unsigned long long>(),
      base_internal::FastTypeId<float>(),
      base_internal::FastTypeId<double>(),
      base_internal::FastTypeId<std::string>(),
      base_internal::FastTypeId<std::vector<std::string>>(),
  };
  for (FlagFastTypeId builtin : kBuiltin) {
    if (id == builtin) return true;
  }
  return false;
}

constexpr size_t kOneWordBytes = sizeof(int64_t);

}  // namespace

// The word kinds keep the saved value inside the state; reading heap_allocated for them would take
// a number for a pointer. The other kinds own the copy SaveState made, and deleting it needs the
// flag's op_, so the flag must outlive its saved state.
FlagState::~FlagState() {
  FlagStorageKind kind = flag_.StorageKindOf();
  if (kind == FlagStorageKind::kSeqLockedWords || kind == FlagStorageKind::kLockedBuffer) {
    Delete(flag_.op_, value_.heap_allocated);
  }
}

// Logs after RestoreState has dropped the lock, because CurrentValue takes the same lock for the
// locked buffer kind.
void FlagState::Restore() const {
  if (!flag_.RestoreState(*this)) return;
  Log(LogSeverity::kInfo, __LINE__,
      StrCat("Restore saved value of ", flag_.Name(), " to: ", flag_.CurrentValue()));
}

// Runs once, from DataGuard, before a caller gets the lock. A dynamic default cannot be met here,
// because ParseFrom calls DataGuard before it installs one; that leaves a generator or, for the
// word kinds, an inline value.
void FlagImpl::Init() {
  new (&data_guard_) Mutex;
  switch (StorageKindOf()) {
    case FlagStorageKind::kWordAndInitBit:
    case FlagStorageKind::kAtomicWord: {
      alignas(int64_t) char buf[kOneWordBytes] = {};
      if (DefaultKind() == FlagDefaultKind::kGenerator) {
        default_value_.gen_func(buf);
      } else {
        std::memcpy(buf, &default_value_.inline_value, Sizeof(op_));
      }
      // The init byte sits right behind the value. An int default of 3 becomes bytes 3 0 0 0 1 0 0
      // 0, or 4294967299 on a little-endian machine; the zeroed buffer is what makes the remaining
      // bytes defined.
      if (StorageKindOf() == FlagStorageKind::kWordAndInitBit) buf[Sizeof(op_)] = 1;
      int64_t word;
      std::memcpy(&word, buf, kOneWordBytes);
      OneWordValue().store(word, std::memory_order_release);
      break;
    }
    case FlagStorageKind::kSeqLockedWords:
    case FlagStorageKind::kLockedBuffer:
      default_value_.gen_func(AlignedBufferValue());
      break;
  }
  seq_lock_.MarkInitialized();
}

// The acquire load recognises a finished Init without taking a lock; first callers go through
// CallOnceImpl. ReadOneWord and ReadOneBool call this for the initialisation alone and ignore the
// lock.
Mutex* FlagImpl::DataGuard() const {
  if (init_control_.load(std::memory_order_acquire) != base_internal::kOnceDone) {
    base_internal::CallOnceImpl(&init_control_, base_internal::kCooperativeAndKernel,
                                &FlagImpl::Init, const_cast<FlagImpl*>(this));
  }
  return std::launder(reinterpret_cast<Mutex*>(&data_guard_));
}

std::atomic<int64_t>& FlagImpl::OneWordValue() const {
  char* base = reinterpret_cast<char*>(const_cast<FlagImpl*>(this));
  return *std::launder(reinterpret_cast<std::atomic<int64_t>*>(base + ValueOffset(op_)));
}

std::atomic<uint64_t>* FlagImpl::AtomicBufferValue() const {
  char* base = reinterpret_cast<char*>(const_cast<FlagImpl*>(this));
  return std::launder(reinterpret_cast<std::atomic<uint64_t>*>(base + ValueOffset(op_)));
}

void* FlagImpl::AlignedBufferValue() const {
  char* base = reinterpret_cast<char*>(const_cast<FlagImpl*>(this));
  return base + ValueOffset(op_);
}

// Differing ids alone are not a mismatch. The type_info pointers and then the type names are
// compared, so one type that has two ids, as can happen across shared libraries, still passes.
void FlagImpl::AssertValidType(FlagFastTypeId type_id, FlagRuntimeTypeIdFn gen_rtti) const {
  if (FastTypeId(op_) == type_id) return;
  const std::type_info* lhs = RuntimeTypeId(op_);
  const std::type_info* rhs = gen_rtti();
  if (lhs == rhs || std::strcmp(lhs->name(), rhs->name()) == 0) return;
  Log(LogSeverity::kFatal, __LINE__,
      StrCat("Flag '", Name(), "' is defined as one type and declared as another"));
  std::abort();  // the fatal log does not return; in case a replaced hook does
}

std::string FlagImpl::Filename() const {
  return GetUsageConfig().normalize_filename(filename_);
}

std::string FlagImpl::Help() const {
  return static_cast<FlagHelpKind>(help_source_kind_) == FlagHelpKind::kLiteral
             ? std::string(help_.literal)
             : help_.gen_func();
}

FlagFastTypeId FlagImpl::TypeId() const { return FastTypeId(op_); }

bool FlagImpl::IsModified() const {
  MutexLock lock(DataGuard());
  return modified_;
}

bool FlagImpl::IsSpecifiedOnCommandLine() const {
  MutexLock lock(DataGuard());
  return on_command_line_;
}

// Returns a fresh object equal to the default, owned by the caller and deleted through op_. The
// lock must be held, because ParseFrom can delete and replace a dynamic default.
DynValue FlagImpl::MakeInitValue() const {
  void* res = nullptr;
  switch (DefaultKind()) {
    case FlagDefaultKind::kDynamic:
      res = Clone(op_, default_value_.dynamic_value);
      break;
    case FlagDefaultKind::kGenerator:
      res = Alloc(op_);
      default_value_.gen_func(res);
      break;
    case FlagDefaultKind::kInline:
      res = Alloc(op_);
      CopyConstruct(op_, &default_value_.inline_value, res);
      break;
  }
  return DynValue(res, DynValueDeleter(op_));
}

// Parses into a copy of the default, so a failure leaves the flag untouched. Failure returns null
// and fills err; on success err keeps its old content.
DynValue FlagImpl::TryParse(string_view value, std::string& err) const {
  DynValue tentative = MakeInitValue();
  std::string parse_err;
  if (!Parse(op_, value, tentative.get(), &parse_err)) {
    err = StrCat("Illegal value '", value, "' specified for flag '", Name(), "'");
    if (!parse_err.empty()) StrAppend(&err, "; ", parse_err);
    return DynValue(nullptr, DynValueDeleter(op_));
  }
  return tentative;
}

// Entered and left with the data lock held, but releases it in between when there is a callback. A
// caller must therefore not count on flag state it read before the call.
void FlagImpl::InvokeCallback() const {
  if (callback_ == nullptr) return;
  // The callback may read this flag, and another thread may change it meanwhile; invocations of
  // one flag's callback are serialised by the callback's own lock.
  FlagCallbackFunc func = callback_->func;
  Mutex* guard = DataGuard();
  guard->Unlock();
  {
    MutexLock callback_lock(&callback_->guard);
    func();
  }
  guard->Lock();
}

// Needs the data lock and a src of the flag's own type, which is copied and stays the caller's.
// Callers that want other marks than modified_ = 1 set them after this returns.
void FlagImpl::StoreValue(const void* src) {
  switch (StorageKindOf()) {
    case FlagStorageKind::kWordAndInitBit:
    case FlagStorageKind::kAtomicWord: {
      // Keeps the init byte that follows the value.
      int64_t word = OneWordValue().load(std::memory_order_acquire);
      std::memcpy(&word, src, Sizeof(op_));
      OneWordValue().store(word, std::memory_order_release);
      // The word and buffer kinds bypass seq_lock_.Write, so they raise the count themselves;
      // without that, RestoreState would take the flag for unchanged.
      seq_lock_.IncrementModificationCount();
      break;
    }
    case FlagStorageKind::kSeqLockedWords:
      seq_lock_.Write(AtomicBufferValue(), src, Sizeof(op_));
      break;
    case FlagStorageKind::kLockedBuffer:
      Copy(op_, src, AlignedBufferValue());
      seq_lock_.IncrementModificationCount();
      break;
  }
  modified_ = 1;
  InvokeCallback();
}

// Must be called without the data lock, as the fallback takes it. The first attempt needs no lock
// and can fail when a write overlaps it.
void FlagImpl::ReadSequenceLockedData(void* dst) const {
  size_t size = Sizeof(op_);
  if (seq_lock_.TryRead(dst, AtomicBufferValue(), size)) return;
  // Every writer holds the lock exclusively, so under the shared lock the read cannot tear.
  ReaderMutexLock lock(DataGuard());
  bool ok = seq_lock_.TryRead(dst, AtomicBufferValue(), size);
  (void)ok;
}

int64_t FlagImpl::ReadOneWord() const {
  DataGuard();
  return OneWordValue().load(std::memory_order_acquire);
}

bool FlagImpl::ReadOneBool() const {
  DataGuard();
  // The mask drops the init byte: on a little-endian machine an initialised false is 256, which
  // gives 0, and true is 257, which gives 1.
  return (OneWordValue().load(std::memory_order_acquire) & 1) != 0;
}

// For the locked buffer kind the value is copy-constructed, so dst must be raw storage and the
// caller has to destroy the result.
void FlagImpl::Read(void* dst) const {
  Mutex* guard = DataGuard();
  switch (StorageKindOf()) {
    case FlagStorageKind::kWordAndInitBit:
    case FlagStorageKind::kAtomicWord: {
      int64_t word = OneWordValue().load(std::memory_order_acquire);
      std::memcpy(dst, &word, Sizeof(op_));
      break;
    }
    case FlagStorageKind::kSeqLockedWords:
      ReadSequenceLockedData(dst);
      break;
    case FlagStorageKind::kLockedBuffer: {
      MutexLock lock(guard);
      CopyConstruct(op_, AlignedBufferValue(), dst);
      break;
    }
  }
}

void FlagImpl::Write(const void* src) {
  MutexLock lock(DataGuard());
  if (!IsBuiltinType(TypeId())) {
    // Parse writes into its target, so the check works on a clone and src stays as given. A
    // refused text is logged and the value is stored all the same.
    DynValue copy(Clone(op_, src), DynValueDeleter(op_));
    std::string text = Unparse(op_, copy.get());
    std::string err;
    if (!Parse(op_, text, copy.get(), &err)) {
      Log(LogSeverity::kError, __LINE__,
          StrCat("Attempt to set flag '", Name(), "' to invalid value ", text));
    }
  }
  StoreValue(src);
}

// Runs the function at once, so a callback also sees the value the flag has when it is registered.
void FlagImpl::SetCallback(FlagCallbackFunc func) {
  MutexLock lock(DataGuard());
  if (callback_ == nullptr) callback_ = new FlagChangeCallback;
  callback_->func = func;
  InvokeCallback();
}

bool FlagImpl::ParseFrom(string_view value, FlagSettingMode set_mode, ValueSource source,
                         std::string& err) {
  MutexLock lock(DataGuard());
  switch (set_mode) {
    case kSetFlagValue: {
      DynValue tentative = TryParse(value, err);
      if (tentative == nullptr) return false;
      StoreValue(tentative.get());
      if (source == kSourceCommandLine) on_command_line_ = 1;
      return true;
    }
    case kSetFlagIfDefault: {
      // The text is not even parsed here, so a malformed one also returns true once the flag is
      // modified.
      if (modified_) return true;
      DynValue tentative = TryParse(value, err);
      if (tentative == nullptr) return false;
      StoreValue(tentative.get());
      return true;
    }
    case kSetFlagDefault: {
      DynValue tentative = TryParse(value, err);
      if (tentative == nullptr) return false;
      if (DefaultKind() == FlagDefaultKind::kDynamic) {
        Delete(op_, default_value_.dynamic_value);
      } else {
        def_kind_ = static_cast<uint8_t>(FlagDefaultKind::kDynamic);
      }
      default_value_.dynamic_value = tentative.release();
      if (!modified_) {
        // The value follows the new default; the flag still counts as not modified.
        StoreValue(default_value_.dynamic_value);
        // StoreValue has just set the mark. Clearing it lets the next new default move the value
        // too, as from 10 to 20 and then to 21.
        modified_ = 0;
      }
      return true;
    }
  }
  return true;
}

std::string FlagImpl::DefaultValue() const {
  MutexLock lock(DataGuard());
  DynValue obj = MakeInitValue();
  return Unparse(op_, obj.get());
}

std::string FlagImpl::CurrentValue() const {
  Mutex* guard = DataGuard();
  switch (StorageKindOf()) {
    case FlagStorageKind::kWordAndInitBit:
    case FlagStorageKind::kAtomicWord: {
      int64_t word = OneWordValue().load(std::memory_order_acquire);
      return Unparse(op_, &word);
    }
    case FlagStorageKind::kSeqLockedWords: {
      DynValue cur(Alloc(op_), DynValueDeleter(op_));
      ReadSequenceLockedData(cur.get());
      return Unparse(op_, cur.get());
    }
    case FlagStorageKind::kLockedBuffer: {
      MutexLock lock(guard);
      return Unparse(op_, AlignedBufferValue());
    }
  }
  return "";
}

bool FlagImpl::ValidateInputValue(string_view value) const {
  MutexLock lock(DataGuard());
  DynValue obj = MakeInitValue();
  std::string ignored;
  return Parse(op_, value, obj.get(), &ignored);
}

void FlagImpl::CheckDefaultValueParsingRoundtrip() const {
  // DefaultValue takes the lock itself, so it must run before the lock is taken here.
  std::string v = DefaultValue();
  MutexLock lock(DataGuard());
  DynValue dst = MakeInitValue();
  std::string err;
  if (!Parse(op_, v, dst.get(), &err)) {
    Log(LogSeverity::kError, __LINE__,
        StrCat("Flag ", Name(), " (from ", Filename(), "): string form of default value '", v,
               "' could not be parsed; error=", err));
  }
}

// Value, marks and count are read under one hold of the lock, so they belong together. A heap copy
// passes to the FlagState, whose destructor deletes it.
std::unique_ptr<FlagStateInterface> FlagImpl::SaveState() {
  MutexLock lock(DataGuard());
  bool modified = modified_;
  bool on_command_line = on_command_line_;
  switch (StorageKindOf()) {
    case FlagStorageKind::kWordAndInitBit:
    case FlagStorageKind::kAtomicWord:
      return std::make_unique<FlagState>(*this, OneWordValue().load(std::memory_order_acquire),
                                         modified, on_command_line, ModificationCount());
    case FlagStorageKind::kSeqLockedWords: {
      void* cloned = Alloc(op_);
      // Writers are excluded by the lock, so this read cannot fail.
      bool ok = seq_lock_.TryRead(cloned, AtomicBufferValue(), Sizeof(op_));
      (void)ok;
      return std::make_unique<FlagState>(*this, cloned, modified, on_command_line,
                                         ModificationCount());
    }
    case FlagStorageKind::kLockedBuffer: {
      void* cloned = Clone(op_, AlignedBufferValue());
      return std::make_unique<FlagState>(*this, cloned, modified, on_command_line,
                                         ModificationCount());
    }
  }
  return nullptr;
}

bool FlagImpl::RestoreState(const FlagState& state) {
  MutexLock lock(DataGuard());
  // An equal count means no store since the snapshot, so there is no write and no callback. A
  // restore raises the count as well, so restoring the same state twice stores twice.
  if (ModificationCount() == state.counter_) return false;
  switch (StorageKindOf()) {
    case FlagStorageKind::kWordAndInitBit:
    case FlagStorageKind::kAtomicWord:
      StoreValue(&state.value_.one_word);
      break;
    case FlagStorageKind::kSeqLockedWords:
    case FlagStorageKind::kLockedBuffer:
      StoreValue(state.value_.heap_allocated);
      break;
  }
  // Must follow StoreValue, which sets modified_ to 1.
  modified_ = state.modified_;
  on_command_line_ = state.on_command_line_;
  return true;
}

}  // namespace flags_internal
}  // namespace core
