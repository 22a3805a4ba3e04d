/*
 * Builds diagnostic lines in fixed buffers and passes them to a replaceable writer, and appends
 * report text to a caller's buffer. Log and Crash both go through FormatLog, which feeds the items
 * to a Logger until one is refused. Crash also keeps the first crash's line and stack in static
 * storage, under a lock, before it writes and aborts. PbtxtRegion holds no text of its own: its
 * fields and braces go straight to a Printer, which closes for good at the first text that does
 * not fit.
 */
#include "pcmalloc/internal/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/base/internal/spinlock.h"
#include "core/debugging/stacktrace.h"
#include "thread/context.h"

// Parts of the allocator that this library may be linked without: when absent, a crash samples
// nothing more only because nothing samples, and has no statistics report to write.
extern "C" {
// A weak function that nothing defines has a null address, so Crash compares the address before
// each call.
__attribute__((weak)) void PCMalloc_Internal_SetProfileSamplingRate(int64_t rate);
__attribute__((weak)) size_t PCMalloc_Internal_GetStats(char* buffer, size_t buffer_length);
}

// The thread layers' crash-reason record, present in every program that can read it back: a
// program without them has no one to tell.
namespace base {
__attribute__((weak)) void SetCrashReason(const CrashReason* r);
}  // namespace base

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

void WriteMessage(const char* msg, int length) {
  ssize_t ignored = write(STDERR_FILENO, msg, static_cast<size_t>(length));
  (void)ignored;
}

// Larger than Logger::kBufSize (512), so crash_buf holds a whole line and its NUL.
constexpr int kCrashBufSize = 800;
constexpr int kStatsBufSize = 16384;

// Guards crashed, crash_buf and crash_reason. Constant initialisation makes it usable before any
// constructor has run.
constinit core::base_internal::SpinLock crash_lock;
bool crashed = false;
char crash_buf[kCrashBufSize];
char stats_buffer[kStatsBufSize];
base::CrashReason crash_reason;

}  // namespace

// Initialised with a constant address, so logging works during static initialisation. The pointer
// is not atomic: replace it only while no other thread logs.
void (*log_message_writer)(const char* msg, int length) = WriteMessage;

LogItem ErrorItem(int error) {
  const char* description = strerrordesc_np(error);
  if (description == nullptr) return LogItem(error);
  return LogItem(description);
}

bool Logger::AddStr(const char* str, int n) {
  const ptrdiff_t room = end_ - p_;
  if (room >= n) {
    memcpy(p_, str, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  // A cut keeps room - 3 bytes of text, so at least two: 10 bytes into 9 give six and the dots.
  // The cut still returns true; with the buffer now full, the next non-empty text is what fails.
  if (room < 5) return false;
  memcpy(p_, str, static_cast<size_t>(room - 3));
  p_ += room - 3;
  memcpy(p_, "...", 3);
  p_ += 3;
  return true;
}

// Digits are produced lowest first, so they fill the scratch space from its end. The do loop makes
// 0 print as "0". The largest value takes 20 decimal or 16 hexadecimal digits, within the 22
// bytes.
bool Logger::AddNum(uint64_t n, int base) {
  static const char kDigits[] = "0123456789abcdef";
  char space[22];
  char* end = space + sizeof(space);
  char* pos = end;
  do {
    *--pos = kDigits[n % static_cast<uint64_t>(base)];
    n /= static_cast<uint64_t>(base);
  } while (n > 0);
  return AddStr(pos, static_cast<int>(end - pos));
}

bool Logger::Add(const LogItem& item) {
  if (item.tag_ == LogItem::kNoItem) return false;
  // The space goes in before the item is known to fit, so a refused item can leave a trailing
  // space.
  if (p_ < end_) *p_++ = ' ';
  switch (item.tag_) {
    case LogItem::kTextItem:
      return AddStr(item.u_.str, static_cast<int>(strlen(item.u_.str)));
    case LogItem::kSignedItem:
      if (item.u_.snum < 0) {
        if (p_ >= end_) return false;
        *p_++ = '-';
        // The magnitude of the most negative value only exists unsigned.
        return AddNum(-static_cast<uint64_t>(item.u_.snum), 10);
      }
      return AddNum(static_cast<uint64_t>(item.u_.snum), 10);
    case LogItem::kUnsignedItem:
      return AddNum(item.u_.unum, 10);
    case LogItem::kAddressItem:
      if (!AddStr("0x", 2)) return false;
      return AddNum(reinterpret_cast<uintptr_t>(item.u_.ptr), 16);
    default:
      return false;
  }
}

void FormatLog(bool with_stack, const char* filename, int line, LogItem a, LogItem b, LogItem c,
               LogItem d, LogItem e, LogItem f, Logger* state) {
  state->p_ = state->buf_;
  state->end_ = state->buf_ + Logger::kBufSize;
  state->depth_ = 0;
  memset(state->stack_, 0, sizeof(state->stack_));
  if (filename == nullptr) filename = "";
  // The && chain stops at the first false, which an absent item returns just as a full buffer
  // does; unused trailing arguments therefore end the line.
  const bool ok = state->AddStr(filename, static_cast<int>(strlen(filename))) &&
                  state->AddStr(":", 1) && state->AddNum(static_cast<uint64_t>(line), 10) &&
                  state->AddStr("]", 1) && state->Add(a) && state->Add(b) && state->Add(c) &&
                  state->Add(d) && state->Add(e) && state->Add(f);
  (void)ok;
  // Runs even when the items were cut short, so the stack gets whatever room remains.
  if (with_stack) {
    state->depth_ = core::GetStackTrace(state->stack_, Logger::kMaxStackDepth, 1);
    state->Add(LogItem("@"));
    for (int64_t i = 0; i < state->depth_; ++i) state->Add(LogItem(state->stack_[i]));
  }
  // The line always ends in a newline, which replaces the last byte of a full buffer.
  if (state->p_ >= state->end_) state->p_ = state->end_ - 1;
  *state->p_++ = '\n';
}

void Log(LogMode mode, const char* filename, int line, LogItem a, LogItem b, LogItem c, LogItem d,
         LogItem e, LogItem f) {
  Logger state;
  FormatLog(mode == kMessageWithStack, filename, line, a, b, c, d, e, f, &state);
  log_message_writer(state.buf_, static_cast<int>(state.p_ - state.buf_));
}

void Crash(CrashMode mode, const char* filename, int line, LogItem a, LogItem b, LogItem c,
           LogItem d, LogItem e, LogItem f) {
  Logger state;
  FormatLog(true, filename, line, a, b, c, d, e, f, &state);
  if (&PCMalloc_Internal_SetProfileSamplingRate != nullptr) {
    PCMalloc_Internal_SetProfileSamplingRate(0);
  }
  const int msglen = static_cast<int>(state.p_ - state.buf_);
  bool first_crash = false;
  crash_lock.Lock();
  // Later crashes skip this block and leave the first reason intact, but still write their own
  // line and abort.
  if (!crashed) {
    crashed = true;
    first_crash = true;
    const int copied = std::min(msglen, kCrashBufSize - 1);
    memcpy(crash_buf, state.buf_, static_cast<size_t>(copied));
    crash_buf[copied] = '\0';
    // Only the pointer is kept, so the file name must stay valid until the reason is read; a
    // __FILE__ literal does.
    crash_reason.file = filename;
    crash_reason.line = line;
    crash_reason.message = crash_buf;
    const int depth = std::min<int>(static_cast<int>(state.depth_), 128);
    memcpy(crash_reason.stack, state.stack_, sizeof(void*) * static_cast<size_t>(depth));
    crash_reason.depth = depth;
    // Handed over last, once every field is filled in.
    if (&base::SetCrashReason != nullptr) base::SetCrashReason(&crash_reason);
  }
  // Released before abort(): a thread held in its SIGABRT handler would otherwise keep the lock,
  // and a second crashing thread would spin here forever.
  crash_lock.Unlock();

  // The line goes out before the report is built, so it is not lost if building the report fails.
  log_message_writer(state.buf_, msglen);
  if (mode == kCrashAndStats && first_crash && &PCMalloc_Internal_GetStats != nullptr) {
    const size_t n = PCMalloc_Internal_GetStats(stats_buffer, kStatsBufSize);
    log_message_writer(stats_buffer, static_cast<int>(std::min<size_t>(n, kStatsBufSize)));
  }
  abort();
}

// Takes the length the formatter wanted, which may exceed what it wrote. With 1 byte left, "42"
// returns 2: required_ grows by 2 and left_ drops to 0, closing the printer. A negative result
// closes it without counting.
void Printer::AppendResult(int r) {
  if (r < 0) {
    left_ = 0;
    return;
  }
  required_ += static_cast<size_t>(r);
  if (left_ < static_cast<size_t>(r)) {
    left_ = 0;
  } else {
    left_ -= static_cast<size_t>(r);
    buf_ += r;
  }
}

// Sizes are summed first so that a unit is never half written. With 5 bytes left, a 6-byte unit
// copies nothing, yet still adds 6 to required_ and closes the printer.
void Printer::AppendPieces(std::initializer_list<std::string_view> pieces) {
  if (left_ == 0) return;
  size_t n = 0;
  for (std::string_view piece : pieces) n += piece.size();
  required_ += n;
  if (left_ < n) {
    left_ = 0;
    return;
  }
  for (std::string_view piece : pieces) {
    memcpy(buf_, piece.data(), piece.size());
    buf_ += piece.size();
  }
  left_ -= n;
}

PbtxtRegion::PbtxtRegion(Printer* out, PbtxtRegionType type) : out_(out), type_(type) {
  if (type_ == kNestedRegion) out_->Append("{");
}

// The brace is written on destruction, so a sub-region must end before its parent writes again.
PbtxtRegion::~PbtxtRegion() {
  if (type_ == kNestedRegion) out_->Append("}");
}

void PbtxtRegion::PrintI64(std::string_view key, int64_t value) {
  out_->Append(" ", key, ": ", value);
}

void PbtxtRegion::PrintDouble(std::string_view key, double value) {
  out_->Append(" ", key, ": ", value);
}

void PbtxtRegion::PrintBool(std::string_view key, bool value) {
  out_->Append(" ", key, value ? ": true" : ": false");
}

// The value goes in without quotes or escaping; a caller that needs them must include them.
void PbtxtRegion::PrintRaw(std::string_view key, std::string_view value) {
  out_->Append(" ", key, ": ", value);
}

PbtxtRegion PbtxtRegion::CreateSubRegion(std::string_view key) {
  out_->Append(" ", key, " ");
  // Built directly in the caller's object, as copying is deleted, so one "{" and one "}" are
  // written.
  return PbtxtRegion(out_, kNestedRegion);
}

}  // namespace pcmalloc_internal
}  // namespace pcmalloc
