/*
 * Reads and parses the running kernel's version once, logs process state changes, and counts the
 * guards that decide when the heap leak checker's last step runs. The version text comes from
 * /proc/version or, if that cannot be opened, from uname put into the same shape, so one parser
 * serves both. Text that cannot be parsed is kept in the record while its numbers go back to -1.
 * The guard count is an atomic shared by all guards, and the destructor that brings it to zero
 * runs the step.
 */
#include "base/process_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/internal/startup_hooks.h"
#include "core/log/check.h"
#include "core/log/log.h"

namespace {

// Only the first line of the file is read, and at most 1023 characters of it.
constexpr int kVersionLineBytes = 1024;
// After "#": the kernels of development builds carry no patch number.
constexpr const char* kDevelopmentMarkers[] = {"DEV", "VN"};

// Constant-initialized, so guards that are static objects in other sources can count themselves
// before this file's dynamic initialization.
std::atomic<int> live_guards{0};

}  // namespace

// On Linux the process id is also the main thread's id, so the calling thread does not matter.
pid_t GetMainThreadPid() { return getpid(); }

HeapLeakCheckerGlobalPrePost::HeapLeakCheckerGlobalPrePost() {
  live_guards.fetch_add(1, std::memory_order_relaxed);
}

HeapLeakCheckerGlobalPrePost::~HeapLeakCheckerGlobalPrePost() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last guard. The
  // acquire-release order lets that last destructor see what the earlier ones wrote.
  const int before = live_guards.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) abort();
  if (before == 1) base::internal::HeapLeakCheckerAfterDestructors();
}

int HeapLeakCheckerGlobalPrePost::LiveCount() {
  return live_guards.load(std::memory_order_acquire);
}

namespace base {
namespace internal {

// The weak definition gives way to a strong one linked into the program, so callers need no check
// for the checker's presence.
__attribute__((weak)) void HeapLeakCheckerAfterDestructors() {}

// For "Linux version 5.15.0-91 (gcc) #101 SMP" the first dot is inside 5.15, and the blank before
// it marks where the numbers start: 5, 15, 0, then patch 101 and subpatch 0. On failure some
// fields may already be written, so the caller must discard them.
bool ParseKernelVersionString(const std::string& text, KernelVersion* version) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  const size_t blank = text.rfind(' ', dot);
  if (blank == std::string::npos) return false;
  const int numbers = sscanf(text.c_str() + blank + 1, "%d.%d.%d", &version->major,
                             &version->minor, &version->revision);
  // A release such as "6.1-rc3" has only two numbers, and its revision counts as 0.
  if (numbers == 2) {
    if (version->major < 0 || version->minor < 0) return false;
    version->revision = 0;
  } else if (numbers == 3) {
    if (version->major < 0 || version->minor < 0 || version->revision < 0) return false;
  } else {
    return false;
  }
  const size_t hash = text.find('#', blank);
  // Without a "#" the text is still valid, and patch and subpatch keep the values they came with.
  if (hash == std::string::npos) return true;
  const char* patch = text.c_str() + hash + 1;
  for (const char* marker : kDevelopmentMarkers) {
    if (strncmp(patch, marker, strlen(marker)) == 0) {
      version->patch = 0;
      return true;
    }
  }
  // "#12.3" sets both numbers. "#12 SMP" fails the pair, so the single number is read and subpatch
  // becomes 0.
  if (sscanf(patch, "%d.%d", &version->patch, &version->subpatch) != 2) {
    version->subpatch = 0;
    if (sscanf(patch, "%d", &version->patch) != 1) {
      LOG(ERROR) << "Unknown kernel patch version " << patch;
      return false;
    }
  }
  return true;
}

KernelVersionInfo* ReadAndParseKernelVersionString(const char* path) {
  auto* info = new KernelVersionInfo;
  const char* source = path;
  // The "e" in the mode closes the descriptor on exec, so a child program does not inherit it.
  if (FILE* fp = fopen(path, "re")) {
    char buffer[kVersionLineBytes];
    // A file that opens but yields no line ends the process; uname is used only when opening
    // fails.
    PCHECK(fgets(buffer, kVersionLineBytes, fp) != nullptr)
        << "Failed to read kernel version string from " << path;
    info->version_string = buffer;
    fclose(fp);
  } else {
    struct utsname u;
    PCHECK(uname(&u) != -1) << "Failed to read kernel version from uname";
    // The word "version" copies the layout of /proc/version. The parser needs a blank before the
    // release number.
    info->version_string =
        std::string(u.sysname) + " version " + u.release + " " + u.version;
    source = "uname()";
  }
  if (!ParseKernelVersionString(info->version_string, &info->version)) {
    // This clears numbers set before the parse failed, so a reader never sees half a version.
    info->version = KernelVersion();
    LOG(ERROR) << "Failed to parse version string read from " << source << ": "
               << info->version_string;
  }
  return info;
}

const KernelVersionInfo& GetKernelVersionInfo() {
  // The record is never freed, so references to it stay valid while static objects are destroyed
  // at exit.
  static const KernelVersionInfo* const info = ReadAndParseKernelVersionString("/proc/version");
  return *info;
}

std::string GetKernelVersionString() {
  // The record keeps the line as read; start-up logs it without its line break.
  std::string text = GetKernelVersionInfo().version_string;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace internal

namespace process_state {

bool ReportChange(const char* message, const char* detail) {
  // A null message is refused and logs nothing, while a null detail is logged as empty text.
  if (message == nullptr) return false;
  VLOG(1) << "Process state change notification: " << message << " "
          << (detail == nullptr ? "" : detail);
  return true;
}

}  // namespace process_state
}  // namespace base
