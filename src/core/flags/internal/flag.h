// The typed flag object: core::flags_internal::Flag<T>, a FlagImpl followed by the value storage.
//
// A flag is a constant-initialised global: every field holds its initial value in the program
// image and no constructor runs, so a flag may be read from any static initialiser. The first
// access of any kind runs Init once (call-once on `init_control_`), which constructs the per-flag
// lock, stores the default and marks the value storage initialised.
//
// Value storage by kind (chosen from T at compile time):
//   kWordAndInitBit  T trivially copyable, < 8 bytes: one atomic word, the value in its first
//                    bytes and a 1 in the byte right after once initialised (so never 0 after).
//   kAtomicWord      T trivially copyable, 8 bytes: one atomic word, kUninitializedFlagValue
//                    until initialised.
//   kSeqLockedWords  T trivially copyable, > 8 bytes: whole atomic words under the sequence lock.
//   kLockedBuffer    anything else: a live T guarded by the flag's lock.
// Reads of the first three kinds take no lock once initialised; everything else takes the flag's
// lock (`data_guard_`). The sequence-lock counter doubles as the modification counter.
#ifndef CORE_FLAGS_INTERNAL_FLAG_H_
#define CORE_FLAGS_INTERNAL_FLAG_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "core/base/internal/fast_type_id.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/internal/sequence_lock.h"
#include "core/flags/marshalling.h"
#include "core/strings/string_view.h"
#include "core/synchronization/mutex.h"

namespace core {
namespace flags_internal {

class FlagImpl;

// ---- Per-type operations --------------------------------------------------------------------

enum class FlagOp {
  kAlloc = 0,
  kDelete = 1,
  kCopy = 2,
  kCopyConstruct = 3,
  kSizeof = 4,
  kFastTypeId = 5,
  kRuntimeTypeId = 6,
  kParse = 7,
  kUnparse = 8,
  kValueOffset = 9,
};
using FlagOpFn = void* (*)(FlagOp, const void*, void*, void*);

template <typename T>
void* FlagOps(FlagOp op, const void* v1, void* v2, void* v3);

template <typename T>
const std::type_info* GenRuntimeTypeId() {
  return &typeid(T);
}
using FlagRuntimeTypeIdFn = const std::type_info* (*)();

inline void* Alloc(FlagOpFn op) { return op(FlagOp::kAlloc, nullptr, nullptr, nullptr); }
inline void Delete(FlagOpFn op, void* obj) { op(FlagOp::kDelete, nullptr, obj, nullptr); }
inline void Copy(FlagOpFn op, const void* src, void* dst) { op(FlagOp::kCopy, src, dst, nullptr); }
inline void CopyConstruct(FlagOpFn op, const void* src, void* dst) {
  op(FlagOp::kCopyConstruct, src, dst, nullptr);
}
inline void* Clone(FlagOpFn op, const void* obj) {
  void* res = Alloc(op);
  CopyConstruct(op, obj, res);
  return res;
}
// Parses text into dst (only on success); false with the parser's explanation in *error.
inline bool Parse(FlagOpFn op, string_view text, void* dst, std::string* error) {
  return op(FlagOp::kParse, &text, dst, error) != nullptr;
}
inline std::string Unparse(FlagOpFn op, const void* val) {
  std::string result;
  op(FlagOp::kUnparse, val, &result, nullptr);
  return result;
}
inline size_t Sizeof(FlagOpFn op) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(op(FlagOp::kSizeof, nullptr, nullptr,
                                                            nullptr)));
}
inline FlagFastTypeId FastTypeId(FlagOpFn op) {
  return static_cast<FlagFastTypeId>(op(FlagOp::kFastTypeId, nullptr, nullptr, nullptr));
}
inline const std::type_info* RuntimeTypeId(FlagOpFn op) {
  return static_cast<const std::type_info*>(
      op(FlagOp::kRuntimeTypeId, nullptr, nullptr, nullptr));
}
inline ptrdiff_t ValueOffset(FlagOpFn op) {
  return static_cast<ptrdiff_t>(
      reinterpret_cast<intptr_t>(op(FlagOp::kValueOffset, nullptr, nullptr, nullptr)));
}

// Owns a heap T made through a flag's operations.
class DynValueDeleter {
 public:
  explicit DynValueDeleter(FlagOpFn op = nullptr) : op_(op) {}
  void operator()(void* ptr) const {
    if (ptr != nullptr) Delete(op_, ptr);
  }

 private:
  FlagOpFn op_;
};
using DynValue = std::unique_ptr<void, DynValueDeleter>;

// ---- Storage kinds ---------------------------------------------------------------------------

enum class FlagStorageKind : uint8_t {
  kWordAndInitBit = 0,
  kAtomicWord = 1,
  kSeqLockedWords = 2,
  kLockedBuffer = 3,
};

inline constexpr int64_t kUninitializedFlagValue = static_cast<int64_t>(0xabababababababab);

template <typename T>
constexpr FlagStorageKind StorageKind() {
  if constexpr (!std::is_trivially_copyable_v<T>) {
    return FlagStorageKind::kLockedBuffer;
  } else if constexpr (sizeof(T) < 8) {
    return FlagStorageKind::kWordAndInitBit;
  } else if constexpr (sizeof(T) == 8) {
    return FlagStorageKind::kAtomicWord;
  } else {
    return FlagStorageKind::kSeqLockedWords;
  }
}

template <typename T, FlagStorageKind Kind = StorageKind<T>()>
struct FlagValue;

template <typename T>
struct FlagValue<T, FlagStorageKind::kWordAndInitBit> {
  std::atomic<int64_t> value{0};
};

template <typename T>
struct FlagValue<T, FlagStorageKind::kAtomicWord> {
  std::atomic<int64_t> value{kUninitializedFlagValue};
};

template <typename T>
struct FlagValue<T, FlagStorageKind::kSeqLockedWords> {
  static constexpr size_t kNumWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  alignas(std::max(alignof(T), alignof(uint64_t))) std::atomic<uint64_t> value[kNumWords]{};
};

template <typename T>
struct FlagValue<T, FlagStorageKind::kLockedBuffer> {
  alignas(T) char value[sizeof(T)]{};
};

// ---- Help and default sources ----------------------------------------------------------------

enum class FlagHelpKind : uint8_t { kLiteral = 0, kGenFunc = 1 };
using HelpGenFunc = std::string (*)();
union FlagHelpMsg {
  constexpr explicit FlagHelpMsg(const char* help) : literal(help) {}
  constexpr explicit FlagHelpMsg(HelpGenFunc gen) : gen_func(gen) {}
  const char* literal;
  HelpGenFunc gen_func;
};
struct FlagHelpArg {
  FlagHelpMsg source;
  FlagHelpKind kind;
};
constexpr FlagHelpArg HelpArg(const char* literal) {
  return {FlagHelpMsg(literal), FlagHelpKind::kLiteral};
}

enum class FlagDefaultKind : uint8_t { kDynamic = 0, kGenerator = 1, kInline = 2 };
using FlagDfltGenFunc = void (*)(void*);
union FlagDefaultSrc {
  constexpr explicit FlagDefaultSrc(FlagDfltGenFunc gen) : gen_func(gen) {}
  constexpr explicit FlagDefaultSrc(int64_t value) : inline_value(value) {}
  void* dynamic_value;
  FlagDfltGenFunc gen_func;
  int64_t inline_value;
};
struct FlagDefaultArg {
  FlagDefaultSrc source;
  FlagDefaultKind kind;
};

// An integral default that is a constant expression is kept in the flag itself; any other default
// is built by the generator when needed.
template <typename T>
constexpr FlagDefaultArg InlineDefaultArg(T value) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(int64_t));
  return {FlagDefaultSrc(static_cast<int64_t>(value)), FlagDefaultKind::kInline};
}
constexpr FlagDefaultArg GenDefaultArg(FlagDfltGenFunc gen) {
  return {FlagDefaultSrc(gen), FlagDefaultKind::kGenerator};
}

// ---- Callbacks -------------------------------------------------------------------------------

using FlagCallbackFunc = void (*)();

struct FlagChangeCallback {
  FlagCallbackFunc func;
  Mutex guard;  // serialises invocations
};

// ---- Saved state -----------------------------------------------------------------------------

class FlagState : public FlagStateInterface {
 public:
  FlagState(FlagImpl& flag, int64_t one_word, bool modified, bool on_command_line,
            int64_t counter)
      : flag_(flag), modified_(modified), on_command_line_(on_command_line), counter_(counter) {
    value_.one_word = one_word;
  }
  FlagState(FlagImpl& flag, void* heap_value, bool modified, bool on_command_line,
            int64_t counter)
      : flag_(flag), modified_(modified), on_command_line_(on_command_line), counter_(counter) {
    value_.heap_allocated = heap_value;
  }
  ~FlagState() override;

 private:
  friend class FlagImpl;

  void Restore() const override;

  FlagImpl& flag_;
  union SavedValue {
    int64_t one_word;
    void* heap_allocated;
  } value_;
  bool modified_;
  bool on_command_line_;
  int64_t counter_;
};

// ---- FlagImpl --------------------------------------------------------------------------------

class FlagImpl final : public CommandLineFlag {
 public:
  constexpr FlagImpl(const char* name, const char* filename, FlagOpFn op, FlagHelpArg help,
                     FlagStorageKind storage_kind, FlagDefaultArg default_arg)
      : name_(name),
        filename_(filename),
        op_(op),
        help_(help.source),
        help_source_kind_(static_cast<uint8_t>(help.kind)),
        storage_kind_(static_cast<uint8_t>(storage_kind)),
        def_kind_(static_cast<uint8_t>(default_arg.kind)),
        modified_(0),
        on_command_line_(0),
        init_control_(0),
        callback_(nullptr),
        default_value_(default_arg.source),
        data_guard_{} {}

  // Slow paths of the lock-free read of one-word values (they run Init).
  int64_t ReadOneWord() const;
  bool ReadOneBool() const;
  // Copies the value into uninitialised storage for T.
  void Read(void* dst) const override;
  // Stores *src (a T) as the new value; the SetFlag path.
  void Write(const void* src);

  // Installs (or replaces) the update callback and runs it once.
  void SetCallback(FlagCallbackFunc func);

  // Stops the process when the flag is not of the type given by the two identities.
  void AssertValidType(FlagFastTypeId type_id, FlagRuntimeTypeIdFn gen_rtti) const;

  // The flag's lock, after Init.
  Mutex* DataGuard() const;

  // CommandLineFlag
  string_view Name() const override { return name_; }
  std::string Filename() const override;
  std::string Help() const override;
  FlagFastTypeId TypeId() const override;
  bool IsSpecifiedOnCommandLine() const override;
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;
  bool ValidateInputValue(string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override;
  bool IsModified() const override;
  std::unique_ptr<FlagStateInterface> SaveState() override;
  bool ParseFrom(string_view value, FlagSettingMode set_mode, ValueSource source,
                 std::string& error) override;
  const char* RawFilename() const override { return filename_; }

  // Returns false, changing nothing, when the flag was not written since the state was saved.
  bool RestoreState(const FlagState& state);

  // Value storage; the typed flag places it at ValueOffset(op_).
  std::atomic<int64_t>& OneWordValue() const;
  std::atomic<uint64_t>* AtomicBufferValue() const;
  void* AlignedBufferValue() const;
  // The lock-free read of the sequence-locked kind; false when it must fall back to Read.
  bool TryReadSeqLocked(void* dst, size_t size) const {
    return seq_lock_.TryRead(dst, AtomicBufferValue(), size);
  }

 private:
  friend class FlagState;

  void Init();
  FlagStorageKind StorageKindOf() const { return static_cast<FlagStorageKind>(storage_kind_); }
  FlagDefaultKind DefaultKind() const { return static_cast<FlagDefaultKind>(def_kind_); }

  // A new T holding the current default. Caller holds the lock (the default may change).
  DynValue MakeInitValue() const;
  // Parses into a fresh default-initialised T; null with the full error text on failure.
  DynValue TryParse(string_view value, std::string& err) const;
  void StoreValue(const void* src);
  void InvokeCallback() const;
  void ReadSequenceLockedData(void* dst) const;
  int64_t ModificationCount() const { return seq_lock_.ModificationCount(); }

  const char* const name_;
  const char* const filename_;
  const FlagOpFn op_;
  const FlagHelpMsg help_;
  // Fixed at compile time; kept in a byte apart from the mutable bits below.
  const uint8_t help_source_kind_ : 1;
  const uint8_t storage_kind_ : 2;
  uint8_t : 0;
  // Guarded by data_guard_.
  uint8_t def_kind_ : 2;
  uint8_t modified_ : 1;
  uint8_t on_command_line_ : 1;
  mutable std::atomic<uint32_t> init_control_;
  mutable SequenceLock seq_lock_;
  FlagChangeCallback* callback_;
  FlagDefaultSrc default_value_;
  alignas(Mutex) mutable char data_guard_[sizeof(Mutex)];
};

// ---- The typed flag --------------------------------------------------------------------------

template <typename T>
class Flag {
 public:
  constexpr Flag(const char* name, const char* filename, FlagHelpArg help,
                 FlagDefaultArg default_arg)
      : impl_(name, filename, &FlagOps<T>, help, StorageKind<T>(), default_arg), value_() {}

  T Get() const {
    constexpr FlagStorageKind kKind = StorageKind<T>();
    if constexpr (kKind == FlagStorageKind::kWordAndInitBit) {
      int64_t word = value_.value.load(std::memory_order_acquire);
      if (__builtin_expect(word == 0, 0)) {
        if constexpr (std::is_same_v<T, bool>) {
          return impl_.ReadOneBool();
        } else {
          word = impl_.ReadOneWord();
        }
      }
      if constexpr (std::is_same_v<T, bool>) {
        return (word & 1) != 0;
      } else {
        T result;
        std::memcpy(static_cast<void*>(&result), &word, sizeof(T));
        return result;
      }
    } else if constexpr (kKind == FlagStorageKind::kAtomicWord) {
      int64_t word = value_.value.load(std::memory_order_acquire);
      if (__builtin_expect(word == kUninitializedFlagValue, 0)) word = impl_.ReadOneWord();
      T result;
      std::memcpy(static_cast<void*>(&result), &word, sizeof(T));
      return result;
    } else {
      // Storage for a T that the read constructs; T need not be default-constructible.
      union U {
        T value;
        U() {}
        ~U() { value.~T(); }
      } u;
      if constexpr (kKind == FlagStorageKind::kSeqLockedWords) {
        if (!impl_.TryReadSeqLocked(&u.value, sizeof(T))) impl_.Read(&u.value);
      } else {
        impl_.Read(&u.value);
      }
      return std::move(u.value);
    }
  }

  void Set(const T& v) {
    impl_.AssertValidType(base_internal::FastTypeId<T>(), &GenRuntimeTypeId<T>);
    impl_.Write(&v);
  }

  FlagImpl& Impl() { return impl_; }
  const FlagImpl& Impl() const { return impl_; }

 private:
  template <typename U>
  friend void* FlagOps(FlagOp, const void*, void*, void*);

  FlagImpl impl_;
  FlagValue<T> value_;
};

template <typename T>
void* FlagOps(FlagOp op, const void* v1, void* v2, void* v3) {
  switch (op) {
    case FlagOp::kAlloc:
      return ::operator new(sizeof(T), std::align_val_t(alignof(T)));
    case FlagOp::kDelete:
      static_cast<T*>(v2)->~T();
      ::operator delete(v2, sizeof(T), std::align_val_t(alignof(T)));
      return nullptr;
    case FlagOp::kCopy:
      *static_cast<T*>(v2) = *static_cast<const T*>(v1);
      return nullptr;
    case FlagOp::kCopyConstruct:
      new (v2) T(*static_cast<const T*>(v1));
      return nullptr;
    case FlagOp::kSizeof:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(T)));
    case FlagOp::kFastTypeId:
      return const_cast<void*>(base_internal::FastTypeId<T>());
    case FlagOp::kRuntimeTypeId:
      return const_cast<std::type_info*>(GenRuntimeTypeId<T>());
    case FlagOp::kParse: {
      // Parse into a copy so that a failed parse leaves the destination untouched.
      T temp(*static_cast<T*>(v2));
      if (!InvokeParseFlag(*static_cast<const string_view*>(v1), &temp,
                           static_cast<std::string*>(v3))) {
        return nullptr;
      }
      *static_cast<T*>(v2) = std::move(temp);
      return v2;
    }
    case FlagOp::kUnparse:
      *static_cast<std::string*>(v2) = flags_internal::Unparse(*static_cast<const T*>(v1));
      return nullptr;
    case FlagOp::kValueOffset: {
      constexpr size_t kAlign = alignof(FlagValue<T>);
      constexpr size_t kOffset = (sizeof(FlagImpl) + kAlign - 1) / kAlign * kAlign;
      return reinterpret_cast<void*>(static_cast<uintptr_t>(kOffset));
    }
  }
  return nullptr;
}

// Adds a flag to the global registry; `filename` is the defining file, or null for the flags of
// the older flag layer. Ends the process on a conflicting definition.
bool RegisterCommandLineFlag(CommandLineFlag& flag, const char* filename);

// Registers the flag at static initialisation and optionally installs its update callback:
//   static FlagRegistrar<T> r = FlagRegistrar<T>(&FLAGS_x, __FILE__).OnUpdate(cb);
template <typename T>
class FlagRegistrar {
 public:
  FlagRegistrar(Flag<T>* flag, const char* filename) : flag_(flag) {
    RegisterCommandLineFlag(flag_->Impl(), filename);
  }
  FlagRegistrar OnUpdate(FlagCallbackFunc cb) && {
    flag_->Impl().SetCallback(cb);
    return *this;
  }

 private:
  Flag<T>* flag_;
};

}  // namespace flags_internal
}  // namespace core

#endif  // CORE_FLAGS_INTERNAL_FLAG_H_
