/*
 * Captures up to 64 return addresses into a local array, then symbolizes and formats them one by
 * one into the returned string.
 */
#include "base/current_stack_trace.h"

#include "core/debugging/stacktrace.h"
#include "core/debugging/symbolize.h"
#include "core/strings/str_format.h"

namespace base {

namespace {
constexpr int kMaxFrames = 64;
constexpr int kSymbolBytes = 1024;
}  // namespace

std::string CurrentStackTrace() {
  void* frames[kMaxFrames];
  // Skipping one frame leaves out this function, so the text starts at its caller.
  const int depth = core::GetStackTrace(frames, kMaxFrames, 1);
  std::string text;
  char symbol[kSymbolBytes];
  for (int i = 0; i < depth; ++i) {
    const char* name = core::Symbolize(frames[i], symbol, sizeof(symbol)) ? symbol : "(unknown)";
    text += core::StrFormat("    @ %p  %s\n", frames[i], name);
  }
  return text;
}

}  // namespace base
