// The allocator's diagnostics and report writers. None of them allocates, so they may run inside
// an allocation, in a signal handler or before the allocator is initialised.
//
//   Log(kMessageOnly, __FILE__, __LINE__, "span", span_start, "pages", n);
//       one line "file:line] span 0x7f..00 pages 12" on file descriptor 2 (512 bytes at most);
//   Crash(kCrashPlain, __FILE__, __LINE__, "bad size", size);
//       the same line with the stack, recorded as the process's crash reason, then abort();
//   Printer / PbtxtRegion: bounded text and text-proto writers over a caller's buffer, for reports.
//
// Log and Crash may be called from any thread at any time; only Crash takes a lock (a leaf spin
// lock). Printer and PbtxtRegion are single-threaded objects.
#ifndef PCMALLOC_INTERNAL_LOGGING_H_
#define PCMALLOC_INTERNAL_LOGGING_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/strings/str_cat.h"
#include "core/strings/str_format.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// One argument of Log or Crash: a text, a signed or unsigned integer, or an address.
class LogItem {
 public:
  enum Tag : int32_t { kTextItem, kSignedItem, kUnsignedItem, kAddressItem, kNoItem };

  LogItem() : tag_(kNoItem) { u_.snum = 0; }
  LogItem(const char* text) : tag_(kTextItem) { u_.str = text; }  // NOLINT: implicit by design
  template <typename T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  LogItem(T v) : tag_(kSignedItem) {  // NOLINT
    u_.snum = v;
  }
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
  LogItem(T v) : tag_(kUnsignedItem) {  // NOLINT
    u_.unum = v;
  }
  LogItem(const void* p) : tag_(kAddressItem) {  // NOLINT
    u_.ptr = p;
  }

 private:
  friend class Logger;
  Tag tag_;
  union {
    const char* str;
    const void* ptr;
    int64_t snum;
    uint64_t unum;
  } u_;
};

// The C library's description of the error number `error` ("Cannot allocate memory"), or the
// number itself when it has none. Unlike strerror it never translates the text, which allocates
// in a locale with message catalogues: it may be logged under the allocator's locks.
LogItem ErrorItem(int error);

enum LogMode { kMessageOnly = 0, kMessageWithStack = 1 };
enum CrashMode { kCrashPlain = 0, kCrashAndStats = 1 };

// The line under construction, on the caller's stack.
class Logger {
 public:
  static constexpr int kBufSize = 512;
  static constexpr int kMaxStackDepth = 64;

  // Appends one item after a space; false when nothing more may be added.
  bool Add(const LogItem& item);
  // Appends `n` bytes by the cut rule: whole when they fit; else, when at least 5 bytes are left,
  // as much as fits with "..." in the last three (the buffer is then full); else nothing (false).
  bool AddStr(const char* str, int n);
  // Appends `n` in base 10 or 16 by the cut rule.
  bool AddNum(uint64_t n, int base);

  char* p_;
  char* end_;
  char buf_[kBufSize];
  int64_t depth_;
  void* stack_[kMaxStackDepth];
};

// Fills `state` with the line "file:line] item item ...", with " @ 0x.. 0x.." when `with_stack`,
// ending in a newline. The first item that cannot be added ends the items.
void FormatLog(bool with_stack, const char* filename, int line, LogItem a, LogItem b, LogItem c,
               LogItem d, LogItem e, LogItem f, Logger* state);

// Writes one formatted line; the default writes it to file descriptor 2 with one write.
extern void (*log_message_writer)(const char* msg, int length);

void Log(LogMode mode, const char* filename, int line, LogItem a, LogItem b = LogItem(),
         LogItem c = LogItem(), LogItem d = LogItem(), LogItem e = LogItem(),
         LogItem f = LogItem());

// Writes the line with the stack, records the first crash's reason for the failure handler and
// aborts. With kCrashAndStats the first crash also writes the statistics report when the
// allocator that writes it is linked.
[[noreturn]] void Crash(CrashMode mode, const char* filename, int line, LogItem a,
                        LogItem b = LogItem(), LogItem c = LogItem(), LogItem d = LogItem(),
                        LogItem e = LogItem(), LogItem f = LogItem());

// A failed condition ends the process with the condition's text.
#define PCMALLOC_CHECK(cond)                                                            \
  (__builtin_expect(!(cond), 0)                                                         \
       ? ::pcmalloc::pcmalloc_internal::Crash(::pcmalloc::pcmalloc_internal::kCrashPlain,\
                                              __FILE__, __LINE__, #cond)                \
       : (void)0)

// A bounded text writer over a caller's buffer of at least one byte. What does not fit is
// dropped silently; RequiredLength() then reaches the buffer's size or more.
class Printer {
 public:
  Printer(char* buf, size_t size) : buf_(buf), left_(size), required_(0) { buf[0] = '\0'; }

  // printf-style formatting (integers at full width whatever their length letter); a text cut at
  // the end of the buffer stays there, NUL-terminated.
  template <typename... Args>
  void AppendFormatted(const core::FormatSpec<Args...>& format, const Args&... args) {
    if (left_ == 0) return;
    AppendResult(core::SnprintF(buf_, left_, format, args...));
  }

  // Texts and numbers (integers in decimal, doubles with six significant digits) as one unit:
  // all of them, or nothing when they do not all fit. Writes no NUL.
  template <typename... Args>
  void Append(const Args&... args) {
    AppendPieces({core::AlphaNum(args).Piece()...});
  }

  // Bytes still free, and the bytes that every write so far wanted while there was room.
  size_t SpaceRemaining() const { return left_; }
  size_t RequiredLength() const { return required_; }

 private:
  void AppendResult(int r);
  void AppendPieces(std::initializer_list<std::string_view> pieces);

  char* buf_;
  size_t left_;
  size_t required_;
};

enum PbtxtRegionType { kTopRegion, kNestedRegion };

// Writes the text-proto report form, all on one line: " key: value" per field, " key {" ... "}"
// per sub-region. The brace of a nested region closes when the region is destroyed.
class PbtxtRegion {
 public:
  PbtxtRegion(Printer* out, PbtxtRegionType type);
  ~PbtxtRegion();
  PbtxtRegion(const PbtxtRegion&) = delete;
  PbtxtRegion& operator=(const PbtxtRegion&) = delete;

  void PrintI64(std::string_view key, int64_t value);
  void PrintDouble(std::string_view key, double value);
  void PrintBool(std::string_view key, bool value);
  void PrintRaw(std::string_view key, std::string_view value);
  PbtxtRegion CreateSubRegion(std::string_view key);

 private:
  Printer* out_;
  PbtxtRegionType type_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_LOGGING_H_
