/*
 * Keeps the process-wide log settings in separate atomics, so that any thread may read or change
 * one without a lock. Severities are stored as ints and cast back on reading. SetStderrThreshold
 * goes through its raw store and then calls the registered listener, and ScopedStderrThreshold
 * does this once on entry and once on exit. The time zone differs from the rest: it is a heap
 * object published once and then kept for good.
 */
#include "core/log/internal/globals.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include "core/base/internal/atomic_hook.h"
#include "core/base/internal/raw_logging.h"
#include "core/container/hash.h"
#include "core/log/globals.h"

namespace core {
namespace {

std::atomic<int> min_log_level{static_cast<int>(LogSeverity::kInfo)};
std::atomic<int> stderrthreshold{static_cast<int>(LogSeverity::kError)};
std::atomic<int> logbuflevel{static_cast<int>(LogSeverity::kInfo)};
std::atomic<bool> prepend_log_prefix{true};
// The hash of the chosen file and line, or 0 when no location is set. One word can be swapped
// atomically, with no string whose lifetime readers would depend on.
std::atomic<size_t> log_backtrace_at_hash{0};
std::atomic<bool> logging_initialized{false};
// Never freed or replaced once set: readers hold the bare pointer, and the prefix cache recognises
// a zone by its address.
std::atomic<core::TimeZone*> timezone_ptr{nullptr};
std::atomic<bool> symbolize_stack_trace{true};
std::atomic<int> max_frames_in_stack_trace{64};
constexpr bool exit_on_dfatal = true;
std::atomic<bool> suppress_sigabort_trace{false};
base_internal::AtomicHook<void (*)()> logging_globals_listener;

// Setting and checking must both hash through here to agree. Log records are checked by base file
// name, so the location has to be set with the base name too.
size_t HashSiteForLogBacktraceAt(std::string_view file, int line) {
  return Hash<std::pair<std::string_view, int>>()(std::make_pair(file, line));
}

}  // namespace

LogSeverity MinLogLevel() {
  return static_cast<LogSeverity>(min_log_level.load(std::memory_order_acquire));
}

LogSeverity StderrThreshold() {
  return static_cast<LogSeverity>(stderrthreshold.load(std::memory_order_acquire));
}

void SetStderrThreshold(LogSeverity severity) {
  log_internal::RawSetStderrThreshold(severity);
  // Runs after the store, so a listener that reads StderrThreshold() gets the new value.
  logging_globals_listener();
}

// The old threshold is read in the initialiser, before the body overwrites it. Nested scopes
// therefore restore correctly when they end in reverse order.
ScopedStderrThreshold::ScopedStderrThreshold(LogSeverity severity)
    : saved_severity_(StderrThreshold()) {
  SetStderrThreshold(severity);
}

ScopedStderrThreshold::~ScopedStderrThreshold() { SetStderrThreshold(saved_severity_); }

LogSeverity LogBufferingLevel() {
  return static_cast<LogSeverity>(logbuflevel.load(std::memory_order_acquire));
}

bool ShouldPrependLogPrefix() { return prepend_log_prefix.load(std::memory_order_acquire); }

void SetLogBacktraceLocation(std::string_view file, int line) {
  log_backtrace_at_hash.store(HashSiteForLogBacktraceAt(file, line), std::memory_order_release);
}

void ClearLogBacktraceLocation() { log_backtrace_at_hash.store(0, std::memory_order_release); }

namespace log_internal {

void RawSetMinLogLevel(LogSeverity severity) {
  min_log_level.store(static_cast<int>(severity), std::memory_order_release);
}

void RawSetStderrThreshold(LogSeverity severity) {
  stderrthreshold.store(static_cast<int>(severity), std::memory_order_release);
}

void RawSetLogBufferingLevel(LogSeverity severity) {
  logbuflevel.store(static_cast<int>(severity), std::memory_order_release);
}

void RawEnableLogPrefix(bool on_off) {
  prepend_log_prefix.store(on_off, std::memory_order_release);
}

void SetLoggingGlobalsListener(void (*listener)()) { logging_globals_listener.Store(listener); }

bool ShouldLogBacktraceAt(std::string_view file, int line) {
  const size_t flag_hash = log_backtrace_at_hash.load(std::memory_order_relaxed);
  // The test for 0 comes first, so that no hash is computed while no location is set.
  return flag_hash != 0 && flag_hash == HashSiteForLogBacktraceAt(file, line);
}

bool IsInitialized() { return logging_initialized.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in IsInitialized: a thread that sees true also
// sees what was written before this call.
void SetInitialized() { logging_initialized.store(true, std::memory_order_release); }

void SetTimeZone(core::TimeZone tz) {
  core::TimeZone* expected = nullptr;
  core::TimeZone* const zone = new core::TimeZone(tz);
  // Only the first call finds null here. Release order makes the zone's contents visible to
  // whoever loads the pointer through TimeZone().
  if (!timezone_ptr.compare_exchange_strong(expected, zone, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    raw_log_internal::RawLog(LogSeverity::kFatal, "globals", 85, "%s",
                             "core::log_internal::SetTimeZone() has already been called");
  }
}

const core::TimeZone* TimeZone() { return timezone_ptr.load(std::memory_order_acquire); }

bool ShouldSymbolizeLogStackTrace() {
  return symbolize_stack_trace.load(std::memory_order_acquire);
}

void EnableSymbolizeLogStackTrace(bool on_off) {
  symbolize_stack_trace.store(on_off, std::memory_order_release);
}

int MaxFramesInLogStackTrace() { return max_frames_in_stack_trace.load(std::memory_order_acquire); }

void SetMaxFramesInLogStackTrace(int max_num_frames) {
  max_frames_in_stack_trace.store(max_num_frames, std::memory_order_release);
}

bool ExitOnDFatal() { return exit_on_dfatal; }

bool SetSuppressSigabortTrace(bool on_off) {
  // Swaps and reads in one step, so of several threads passing true at once, only one can get
  // false back.
  return suppress_sigabort_trace.exchange(on_off, std::memory_order_acq_rel);
}

}  // namespace log_internal
}  // namespace core
