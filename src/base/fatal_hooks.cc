// The runtime's hooks on the ways a process dies: fatal log records, the core library's internal
// log function, raw-log lines, assert, pure virtual calls. See logging.h.
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

#include "base/internal/startup_hooks.h"
#include "base/logging.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/strerror.h"
#include "core/base/internal/sysinfo.h"
#include "core/debugging/internal/demangle.h"
#include "core/debugging/stacktrace.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/log/internal/log_format.h"
#include "core/log/internal/log_message.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/runtime_hooks.h"
#include "core/log/log.h"
#include "core/time/time.h"

namespace {

constexpr size_t kFatalMessageSize = 512;
// A 600-byte message keeps its first 510 bytes, then takes the newline at index 510 and the NUL at
// index 511, exactly filling the 512-byte buffer.
constexpr size_t kFatalMessageMaxText = kFatalMessageSize - 2;  // room for "\n" and NUL
constexpr size_t kCrashFileSize = 256;
constexpr size_t kCrashMessageSize = 4096;
constexpr size_t kDemangleBufferSize = 128;

// Empty until a fatal record arrives; ReprintFatalMessage reads a NUL first byte as nothing to
// print.
char fatal_message[kFatalMessageSize];
std::atomic<bool> crashed{false};
std::atomic<bool> raw_log_crashed{false};

// The crash reason and the texts it points at; written once, by the first failing thread.
base::FatalCrashReason crash_reason;
char crash_file[kCrashFileSize];
char crash_message[kCrashMessageSize];

// Copies what fits and returns the length without the NUL: 300 bytes into a 256-byte buffer leave
// 255 and a terminator. `size` must be at least 1, because size - 1 would wrap around at zero.
size_t CopyCut(std::string_view text, char* out, size_t size) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return n;
}

// `skip` counts the caller's frames to drop from the stack, starting with the caller itself; the
// extra 1 passed to GetStackTrace drops this function's own frame. The texts are copied into
// static buffers because crash_reason holds only pointers, which must outlive the caller's
// strings.
void FillCrashReason(std::string_view file, int line, std::string_view message, int skip) {
  CopyCut(file, crash_file, sizeof(crash_file));
  crash_reason.file = crash_file;
  crash_reason.line = line;
  crash_reason.message_len = CopyCut(message, crash_message, sizeof(crash_message));
  crash_reason.message = crash_message;
  crash_reason.depth =
      core::GetStackTrace(crash_reason.stack, base::FatalCrashReason::kMaxStackDepth, skip + 1);
  base::CurrentTraceText(crash_reason.trace, sizeof(crash_reason.trace));
  base::RecordFatalCrashReason(&crash_reason);
}

// Returns a pointer into `file`, not a copy, and accepts both separators: "a/b\c.cc" gives "c.cc".
// `file` must not be null, so the prefix hook substitutes "" first.
const char* Basename(const char* file) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// Set while this thread's hook writes the stack: a fatal raw log line met on the way (the
// symbolizer's memory refused once the address space is used up) aborts at once, where the hook
// would start the same stack again, and meet the same line, until the thread's stack overflowed.
__attribute__((tls_model("initial-exec"))) constinit thread_local bool writing_abort_stack = false;

void Vornel3AbortHook(const char* file, int line, const char*, const char* prefix_end,
                      const char* buf_end) {
  if (writing_abort_stack) {
    core::log_internal::SetSuppressSigabortTrace(true);
    abort();
  }
  // Never cleared, since each path from here ends in abort().
  writing_abort_stack = true;
  // The exchange lets one thread fill the crash reason; a later thread skips that but still writes
  // its own stack before aborting.
  if (!raw_log_crashed.exchange(true)) {
    // The text after the prefix ends at a NUL or at buf_end, whichever comes first, so the scan
    // cannot leave the buffer.
    const size_t len = strnlen(prefix_end, static_cast<size_t>(buf_end - prefix_end));
    FillCrashReason(file == nullptr ? "" : file, line, std::string_view(prefix_end, len), 2);
  }
  base::DumpStackTrace(1, &base::DebugWriteToStderr, nullptr);
  // The stack has just been written, so the SIGABRT raised next is told not to trace it again.
  core::log_internal::SetSuppressSigabortTrace(true);
  abort();
}

// The core library's internal log function: an ordinary record at the caller's location.
class Vornel3CoreInternalLog {
 public:
  static void Hook(core::LogSeverity severity, const char* file, int line,
                   const std::string& message) {
    int s = static_cast<int>(severity);
    // Out-of-range severities are mapped before the cast: -1 becomes INFO (0), while 7 becomes
    // ERROR (2) rather than FATAL, so an unknown value does not end the process.
    if (s < 0) s = 0;
    if (s > 3) s = 2;
    core::log_internal::LogMessage(file, line, static_cast<core::LogSeverity>(s)) << message;
  }
};

// The variable exists for its initializer, which registers the hooks during static initialization,
// before main in a normally linked program. Initializers that run earlier log without them.
[[maybe_unused]] const bool internal_log_registered = [] {
  core::raw_log_internal::RegisterInternalLogFunction(&Vornel3CoreInternalLog::Hook);
  base_raw_log::raw_log_internal::InstallVornel3Hooks();
  return true;
}();

}  // namespace

namespace base_raw_log {
namespace raw_log_internal {

bool Vornel3LogFilterAndPrefixHook(core::LogSeverity severity, const char* file, int line,
                                   char** buf, int* size) {
  // INFO and WARNING lines below the stderr threshold are dropped only once logging is
  // initialized. With the threshold at ERROR, a WARNING passes this test before initialization and
  // fails it afterwards; an ERROR passes at any threshold but must still meet the minimum level
  // below.
  if (severity < core::StderrThreshold() &&
      (severity == core::LogSeverity::kInfo || severity == core::LogSeverity::kWarning) &&
      core::log_internal::IsInitialized()) {
    return false;
  }
  if (severity < core::MinLogLevel()) return false;
  struct timespec ts;
  const core::Time now =
      clock_gettime(CLOCK_REALTIME, &ts) == 0 ? core::TimeFromTimespec(ts) : core::UnixEpoch();
  core::Span<char> span(*buf, static_cast<size_t>(*size));
  const size_t n = core::log_internal::FormatLogPrefix(
      severity, now, static_cast<int32_t>(core::base_internal::GetTID()),
      Basename(file == nullptr ? "" : file), line, core::log_internal::PrefixFormat::kNotRaw, span);
  *buf += n;
  *size -= static_cast<int>(n);
  return true;
}

void InstallVornel3Hooks() {
  static std::atomic<bool> installed{false};
  // Repeated calls are harmless: only the first one registers the hooks.
  if (installed.exchange(true)) return;
  core::raw_log_internal::RegisterLogFilterAndPrefixHook(&Vornel3LogFilterAndPrefixHook);
  core::raw_log_internal::RegisterAbortHook(&Vornel3AbortHook);
}

}  // namespace raw_log_internal
}  // namespace base_raw_log

namespace base_logging {
namespace logging_internal {

// `buf` must hold kFatalMessageSize bytes. One trailing newline is removed before the cut and one
// is added only if the result lacks it, so "a", "a\n" and "a\n\n" all become "a\n", and empty text
// becomes a lone newline.
void CopyFatalMessage(std::string_view text, char* buf) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t n = text.size() < kFatalMessageMaxText ? text.size() : kFatalMessageMaxText;
  memcpy(buf, text.data(), n);
  if (n == 0 || buf[n - 1] != '\n') buf[n++] = '\n';
  buf[n] = '\0';
}

const char* FatalMessage() { return fatal_message; }

void ReprintFatalMessage() {
  if (fatal_message[0] == '\0') return;
  core::log_internal::WriteToStderr(fatal_message, core::LogSeverity::kFatal);
}

}  // namespace logging_internal
}  // namespace base_logging

// The dying mark comes first, so that exit watchers already see it during the rest of the work.
// Each fatal record replaces the text kept for reprinting, but only the first goes on to fill the
// crash reason and write the status file.
extern "C" void CoreInternalOnFatalLogMessage(const core::LogEntry& entry) {
  base::SignalThatProcessIsDying();
  base_logging::logging_internal::CopyFatalMessage(entry.text_message_with_prefix(), fatal_message);
  if (crashed.exchange(true)) return;
  FillCrashReason(entry.source_filename(), entry.source_line(), entry.text_message_with_newline(),
                  1);
  base::CreateTaskStatusFile(entry.text_message_with_newline(), true);
}

// The C library's assert macro calls this on failure. The record's own location is this function,
// so the assertion's file and line go into the text. The inner block destroys the message, which
// emits the fatal record, before abort() is reached.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) {
  {
    core::log_internal::LogMessage message(__FILE__, __LINE__, core::LogSeverity::kFatal);
    message << "assert.h assertion failed at " << file << ":" << line;
    if (function != nullptr) message << " in " << function;
    message << ": " << assertion;
  }
  abort();
}

// For errnum 2 in f at a.cc:12 the text reads "assert.h assert_perror failed at a.cc:12 f: No such
// file or directory [2]".
extern "C" [[noreturn]] void __assert_perror_fail(int errnum, const char* file, unsigned int line,
                                                  const char* function) {
  {
    core::log_internal::LogMessage message(__FILE__, __LINE__, core::LogSeverity::kFatal);
    message << "assert.h assert_perror failed at " << file << ":" << line << " "
            << (function == nullptr ? "" : function) << ": "
            << core::base_internal::StrError(errnum) << " [" << errnum << "]";
  }
  abort();
}

extern "C" void __cxa_bad_typeid();

// g++ calls this with the object's address still in the first argument register.
extern "C" __attribute__((weak)) void __cxa_pure_virtual(void* object) {
  if (object == nullptr) {
    __cxa_bad_typeid();
    abort();
  }
  // The object's first word points at its vtable, and the C++ ABI keeps the type_info pointer in
  // the slot just before the first function; that slot is null without RTTI. During construction
  // or destruction the vtable is that of the class whose constructor or destructor is running, so
  // that class is named, not the complete object's.
  void** vtable = *static_cast<void***>(object);
  const std::type_info* type =
      vtable == nullptr ? nullptr : static_cast<const std::type_info*>(vtable[-1]);
  if (type == nullptr) {
    LOG(FATAL) << "C++ pure virtual method invoked in constructor or"
               << "in constructor/destructor or after free; ";
  }
  // A type's name is the mangled type alone; with "_Z" before it, it demangles as a symbol.
  char mangled[kCrashFileSize] = "_Z";
  const char* name = type->name();
  // "_Z", at most 253 bytes of name and the NUL fill the 256-byte buffer exactly. A class Foo has
  // the name "3Foo", giving "_Z3Foo", which demangles to "Foo"; if demangling fails, the mangled
  // name is logged.
  strncat(mangled, name, sizeof(mangled) - 3);
  char demangled[kDemangleBufferSize];
  if (core::debugging_internal::Demangle(mangled, demangled, sizeof(demangled))) name = demangled;
  LOG(FATAL) << "C++ pure virtual method on class " << name
             << " invoked in constructor/destructor or after free; ";
  abort();
}

extern "C" {
// A namespace-scope const has internal linkage by default; this extern declaration makes the
// symbol visible to other object files, so a reference to it can pull these hooks out of a static
// library.
extern const char VornelRuntimeLoggingHooksLinked;
const char VornelRuntimeLoggingHooksLinked = 0;
}
