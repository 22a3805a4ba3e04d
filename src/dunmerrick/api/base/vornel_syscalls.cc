/*
 * Issues qsyscalls after working out once which of them the kernel offers. A call first passes
 * EnsureSupported, whose first use enters the one-time probe. The probe turns the environment's
 * requirements into minimum versions, finds the base number and compares the kernel's version
 * answers with those minimums. The results live in static atomics that later calls only read, and
 * the kernel is reached through a replaceable backend, which must be in place before the probe.
 */
#include "dunmerrick/api/base/vornel_syscalls.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dunmerrick/api/base/signal_safe_io.h"
#include "dunmerrick/api/base/vornel_syscall_backend.h"
#include "core/base/internal/raw_logging.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace {

// The auxiliary-vector entry in which the kernel announces the number of qsyscall 0.
constexpr unsigned long kAuxVornelSyscallBase = 1024;
constexpr int kENOSYS = -ENOSYS;
// Longest requirement text read; ':' and NUL follow it in the buffer.
constexpr int kRequirementBufferSize = 512;
constexpr int kMaxRequirementLen = kRequirementBufferSize - 2;
constexpr int32_t kMinorMask = 0xffff;
constexpr int kMajorShift = 16;

// Version(1, 4) is 65536 | 4 = 65540.
constexpr int32_t Version(int major, int minor) { return major << kMajorShift | minor; }

// The minimum version each qsyscall needs whatever the environment asks.
constexpr int32_t BuiltInMinimum(int n) {
  switch (n) {
    case kSwitchTo:
      return Version(1, 4);
    case kSwgBecomeDesignate:
      return Version(1, 0);
    case kSwgInterfaceLevel:
      return Version(2, 0);
    // Version 0.0 is still a demand: the kernel must answer major 0, so an answer of 1.0 does not
    // satisfy it.
    default:
      return Version(0, 0);
  }
}

long RealRawSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  long result;
  // The fourth argument travels in r10 because the instruction itself overwrites rcx, and r11 as
  // well. The memory clobber is needed since the kernel may read or write through pointer
  // arguments.
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

long RealLibcSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  return syscall(number, a1, a2, a3, a4, a5, a6);
}

unsigned long RealGetauxval(unsigned long type) { return getauxval(type); }

constexpr VornelSyscallBackend kRealBackend = {RealRawSyscall, RealLibcSyscall, RealGetauxval};
// Constant-initialized, so the backend is usable even by code that runs before main.
std::atomic<const VornelSyscallBackend*> backend{&kRealBackend};

// Only decimal digits: the classification that the requirement parser's check names.
bool isdigit(char c) { return c >= '0' && c <= '9'; }

// Converts a token of digits and '-' as a base-10 32-bit integer (empty: 0); false when it is
// not one.
bool ConvertToken(const char* text, int32_t* out) {
  // A '-' counts only in front: "-1" converts, while "1-2" and a lone "-" fail.
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (*p == '\0') {
    if (negative) return false;
    *out = 0;
    return true;
  }
  int64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (!isdigit(*p)) return false;
    value = value * 10 + (*p - '0');
    // Checked at each digit, so a long token cannot overflow the 64-bit value. Exactly 2^31 passes
    // here so that -2147483648 converts; the range check below rejects the positive form.
    if (value > int64_t{1} << 31) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Whether a kernel answer satisfies a minimum: same major, minor at least as large.
bool Satisfies(long answer, int32_t minimum) {
  // A negative minimum marks a disabled entry and a negative answer is an error; neither may reach
  // the unsigned comparison.
  if (answer < 0 || minimum < 0) return false;
  const uint32_t a = static_cast<uint32_t>(answer);
  const uint32_t m = static_cast<uint32_t>(minimum);
  // Equal majors cancel in the exclusive or. For answer 1.6 and minimum 1.4 it leaves 2, and 6 >=
  // 4 holds. For 2.0 against 1.4 it leaves 0x30004, above the minor mask, so the majors differ.
  return (a ^ m) <= static_cast<uint32_t>(kMinorMask) && (a & kMinorMask) >= (m & kMinorMask);
}

}  // namespace

const VornelSyscallBackend& CurrentVornelSyscallBackend() {
  // Pairs with the release store in the setter, so a thread that sees a new backend also sees its
  // function pointers.
  return *backend.load(std::memory_order_acquire);
}

void SetVornelSyscallBackendForTesting(const VornelSyscallBackend* replacement) {
  backend.store(replacement != nullptr ? replacement : &kRealBackend, std::memory_order_release);
}

// 0 before the probe and -1 when qsyscalls are unusable; otherwise the system-call number of
// qsyscall 0.
std::atomic<int64_t> VornelSyscalls::vornel_syscall_base_offset_{0};
std::atomic<int32_t> VornelSyscalls::min_syscall_version_[kNumSyscalls] = {};
std::atomic<int32_t> VornelSyscalls::syscall_supported_[kNumSyscalls] = {};
core::once_flag VornelSyscalls::init_core_once;

void VornelSyscalls::InitCore() { core::call_once(init_core_once, &VornelSyscalls::DoInitCore); }

void VornelSyscalls::ResetForTesting() {
  vornel_syscall_base_offset_.store(0, kRelaxed);
  for (int n = 0; n < kNumSyscalls; ++n) {
    min_syscall_version_[n].store(0, kRelaxed);
    syscall_supported_[n].store(kEntryNotProbed, kRelaxed);
  }
  // Reopened last, once the tables are back to unprobed, so that the next query runs the probe
  // again.
  core::base_internal::ControlWord(&init_core_once)
      ->store(core::base_internal::kOnceInit, std::memory_order_release);
}

bool VornelSyscalls::ProcessEnvironmentOptions() {
  const char* disable = internal::thread_safe_getenv("DUNMERRICK_API_VORNEL_SYSCALLS_DISABLE");
  // Only the first character counts: "1" and "10" both disable, "0" does not.
  if (disable != nullptr && disable[0] == '1') {
    vornel_syscall_base_offset_.store(-1, kRelaxed);
    return false;
  }
  const char* require =
      internal::thread_safe_getenv("DUNMERRICK_API_VORNEL_SYSCALLS_REQUIRE_VERSION");
  if (require == nullptr || require[0] == '\0') return true;

  char buffer[kRequirementBufferSize];
  size_t len = strlen(require);
  // Text beyond 510 characters is dropped without an error.
  if (len > kMaxRequirementLen) len = kMaxRequirementLen;
  memcpy(buffer, require, len);
  // The added ':' closes the last triplet, so the loop needs no special case for the end. A text
  // that already ends in ':' yields an empty extra token and fails the separator check.
  buffer[len] = ':';
  buffer[len + 1] = '\0';

  int32_t token[3];
  int index = 0;  // of the token being read within its triplet
  bool is_first_triplet = true;
  const char* start = buffer;
  for (char* p = buffer; *p != '\0'; ++p) {
    if (*p != ',' && *p != ':') {
      RAW_CHECK(isdigit(*p) || *p == '-', "Invalid token.");
      continue;
    }
    // Kept because the separator is overwritten with NUL to end the token in place.
    const char c = *p;
    *p = '\0';
    int32_t value = 0;
    if (!ConvertToken(start, &value)) RAW_LOG(FATAL, "invalid token '%s'", start);
    RAW_CHECK(value >= -1, "Invalid token.");
    token[index] = value;
    start = p + 1;
    // Triplets read number,major,minor. "1,1,6" collects 1, 1 and 6, and sets the minimum of
    // qsyscall 1 to 65542.
    if (index < 2) {
      RAW_CHECK(c == ',', "Invalid separator.");
      ++index;
      continue;
    }
    RAW_CHECK(c == ':', "Invalid separator.");
    index = 0;
    if (token[0] == -1 && token[1] == -1 && token[2] == -1) {
      // It must come first because it overwrites every minimum. Later triplets can enable single
      // entries again: "-1,-1,-1:0,0,0:1,1,4" leaves only qsyscalls 0 and 1.
      RAW_CHECK(is_first_triplet, "'Disable all' entry is not the first.");
      for (auto& minimum : min_syscall_version_) minimum.store(-1, kRelaxed);
    } else {
      RAW_CHECK(token[0] >= 0, "Invalid qsyscall number.");
      // A number beyond the table is ignored rather than fatal.
      if (token[0] < kNumSyscalls) {
        const int32_t major = token[1];
        const int32_t minor = token[2];
        if (major == -1 || minor == -1) {
          min_syscall_version_[token[0]].store(-1, kRelaxed);
        } else {
          // With these limits the largest version word is 0x7fffffff, so a real requirement can
          // never look like the disabled mark -1.
          RAW_CHECK(major < (1 << 15), "Invalid major.");
          RAW_CHECK(minor < (1 << 16), "Invalid minor.");
          min_syscall_version_[token[0]].store(Version(major, minor), kRelaxed);
        }
      }
    }
    is_first_triplet = false;
  }
  // With qsyscall 0 disabled no version can be queried, so nothing else is usable either.
  return min_syscall_version_[0].load(kRelaxed) >= 0;
}

long VornelSyscalls::QueryVersion(int n) {
  return CurrentVornelSyscallBackend().raw_syscall(vornel_syscall_base_offset_.load(kRelaxed), n,
                                                   0, 0, 0, 0, 0);
}

void VornelSyscalls::DoInitCore() {
  if (!ProcessEnvironmentOptions()) {
    vornel_syscall_base_offset_.store(-1, kRelaxed);
    // Every entry must leave the unprobed state, or each later call would go through InitCore
    // again.
    for (auto& entry : syscall_supported_) entry.store(kEntryNotSupported, kRelaxed);
    return;
  }
  for (int n = 0; n < kNumSyscalls; ++n) {
    const int32_t minimum = min_syscall_version_[n].load(kRelaxed);
    // Disabled entries are skipped, since raising -1 would enable them. Otherwise the environment
    // can only tighten: asking 1.2 for kSwitchTo still gives 1.4.
    if (minimum != -1 && minimum < BuiltInMinimum(n)) {
      min_syscall_version_[n].store(BuiltInMinimum(n), kRelaxed);
    }
  }
  const unsigned long aux = CurrentVornelSyscallBackend().getauxval(kAuxVornelSyscallBase);
  const int64_t base = static_cast<int32_t>(static_cast<uint32_t>(aux));
  // Stored before the first QueryVersion, which takes the system-call number from it.
  vornel_syscall_base_offset_.store(base == 0 ? -1 : base, kRelaxed);

  const bool have_base = base != 0;
  // The short circuit keeps a query from being issued when there is no base.
  const bool query_ok =
      have_base && Satisfies(QueryVersion(kVersionQuery), min_syscall_version_[0].load(kRelaxed));
  syscall_supported_[0].store(query_ok ? kEntrySupported : kEntryNotSupported, kRelaxed);
  for (int n = 1; n < kNumSyscalls; ++n) {
    // Without a working version query the others are marked unsupported without asking the kernel.
    const bool ok = query_ok && Satisfies(QueryVersion(n), min_syscall_version_[n].load(kRelaxed));
    syscall_supported_[n].store(ok ? kEntrySupported : kEntryNotSupported, kRelaxed);
  }
}

// Indexes the table directly, so n must be in [0, kNumSyscalls).
bool VornelSyscalls::EnsureSupported(int n) {
  int32_t entry = syscall_supported_[n].load(kRelaxed);
  if (__builtin_expect(entry == kEntryNotProbed, 0)) {
    InitCore();
    // Read again because InitCore returns only after the probe, whether this thread or another ran
    // it.
    entry = syscall_supported_[n].load(kRelaxed);
  }
  return entry == kEntrySupported;
}

bool VornelSyscalls::HaveVersion(VornelSyscallNum n, int major, int minor) {
  if (!EnsureSupported(kVersionQuery)) return false;
  // The range test comes before EnsureSupported, which does not check its index.
  if (n < 0 || n >= kNumSyscalls || !EnsureSupported(n)) return false;
  const long answer = QueryVersion(n);
  return answer >= 0 && (answer >> kMajorShift) == major && (answer & kMinorMask) >= minor;
}

bool VornelSyscalls::Supported() {
  if (!EnsureSupported(kVersionQuery)) return false;
  const long answer = QueryVersion(kVersionQuery);
  // The answer 5 is major 0 and passes; 65536 is major 1 and does not.
  return answer >= 0 && (answer & ~static_cast<long>(kMinorMask)) == 0;
}

int VornelSyscalls::Invoke(VornelSyscallNum n, long a1, long a2, long a3, long a4, long a5,
                           long a6) {
  if (!EnsureSupported(n)) return kENOSYS;
  return static_cast<int>(CurrentVornelSyscallBackend().raw_syscall(
      vornel_syscall_base_offset_.load(kRelaxed) + n, a1, a2, a3, a4, a5, a6));
}

long VornelSyscalls::InvokeLong(VornelSyscallNum n, long a1, long a2, long a3, long a4, long a5,
                                long a6) {
  if (!EnsureSupported(n)) return kENOSYS;
  return CurrentVornelSyscallBackend().raw_syscall(vornel_syscall_base_offset_.load(kRelaxed) + n,
                                                   a1, a2, a3, a4, a5, a6);
}

int VornelSyscalls::get_qtid(long* out) {
  // The two failures look different: an unsupported call returns -38 and leaves errno alone, while
  // a kernel error gives -1 with errno set.
  if (!EnsureSupported(kGetQtid)) return kENOSYS;
  return static_cast<int>(CurrentVornelSyscallBackend().libc_syscall(
      vornel_syscall_base_offset_.load(kRelaxed) + kGetQtid, reinterpret_cast<long>(out), 0, 0,
      0, 0, 0));
}

// Arguments that these wrappers leave out reach the kernel as 0.
int VornelSyscalls::swg_create() { return Invoke(kSwgCreate); }
int VornelSyscalls::swg_add(int group) { return Invoke(kSwgAdd, group); }
int VornelSyscalls::swg_leave() { return Invoke(kSwgLeave); }
int VornelSyscalls::swg_unpoll(int group, unsigned long target) {
  return Invoke(kSwgUnpoll, group, static_cast<long>(target));
}
int VornelSyscalls::swg_wait_for_poll(int group, unsigned long target, int arg) {
  return Invoke(kSwgWaitForPoll, group, static_cast<long>(target), arg);
}
int VornelSyscalls::swg_delete(int group) { return Invoke(kSwgDelete, group); }
int VornelSyscalls::tear(int* word, int value) {
  return Invoke(kTear, reinterpret_cast<long>(word), value);
}
int VornelSyscalls::untear(long target) { return Invoke(kUntear, target); }
int VornelSyscalls::swg_create1(unsigned long arg) {
  return Invoke(kSwgCreate1, static_cast<long>(arg));
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
