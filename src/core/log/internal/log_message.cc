#include "core/log/internal/log_message.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <new>
#include <optional>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/strerror.h"
#include "core/base/internal/sysinfo.h"
#include "core/container/inlined_vector.h"
#include "core/debugging/internal/examine_stack.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/log/internal/log_format.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/proto.h"
#include "core/log/internal/runtime_hooks.h"
#include "core/strings/numbers.h"
#include "core/time/clock.h"

namespace core {
namespace log_internal {

// Defined with the log flags. Every program that logs links them, so that their defaults and
// environment fallbacks apply.
extern const char kLogFlagsAnchor;

namespace {

__attribute__((used)) const char* const log_flags_anchor = &kLogFlagsAnchor;

// Field numbers of the encoded values: each value is one field kValue holding one field kString
// (formatted text or a non-literal string) or kLiteral.
constexpr uint64_t kValue = 7;
constexpr uint64_t kString = 1;
constexpr uint64_t kLiteralString = 6;

constexpr size_t kBufferSize = 15000;
// The head of string_buf kept free for the line prefix while the text of the values is gathered
// behind it.
constexpr size_t kPrefixRoom = 256;
// The most bytes the two headers of one value take in a buffer of kBufferSize.
constexpr size_t kMaxValueHeaders = 8;

// Some fatal record has been flushed already.
std::atomic<bool> seen_fatal{false};

using StreamManipulator = std::ostream& (*)(std::ostream&);
using FormatManipulator = std::ios_base& (*)(std::ios_base&);

std::string_view Basename(std::string_view path) {
  const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  const size_t start = static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1;
  return path.substr(start);
}

// The headers of one value, written directly where their widths are known: a value of fewer than
// 108 bytes copied as a string has one-byte lengths (the outer one reserved for the size plus 20),
// and a streamed value in a buffer with at least 131 bytes left has two-byte ones (each reserved
// for what is left). Both as the general encoders write them.
constexpr size_t kShortValueLimit = 108;
constexpr size_t kStreamedTwoByteMinimum = 131;
static_assert(kBufferSize < (1 << 14), "two-byte lengths cover every size in the buffer");

void PutTwoByteLength(size_t length, char* out) {
  out[0] = static_cast<char>((length & 0x7f) | 0x80);
  out[1] = static_cast<char>((length >> 7) & 0x7f);
}

// Copies as much of `text` as fits; false when it did not fit whole.
bool AppendFitting(std::string_view text, Span<char>& buf) {
  const size_t n = std::min(text.size(), buf.size());
  if (n > 0) memcpy(buf.data(), text.data(), n);
  buf.remove_prefix(n);
  return n == text.size();
}

void WriteToStream(const char* line, void* stream) {
  *static_cast<std::ostream*>(stream) << line;
}

void WriteToString(const char* line, void* str) { static_cast<std::string*>(str)->append(line); }

// Whether the program has made any locale. Making the first one (the classic locale) gives every
// standard facet its index, ctype<char>'s among them; until then no other locale can have been
// made global. Asking std::locale itself would make the classic locale and its every facet, and
// set-up that maps much of the C++ library's code. Elsewhere than in this library: always true.
bool AnyLocaleMade() {
#if defined(__GLIBCXX__)
  static_assert(sizeof(std::locale::id) == sizeof(size_t), "a facet id is its index alone");
  const auto* index = reinterpret_cast<const size_t*>(&std::ctype<char>::id);
  return __atomic_load_n(index, __ATOMIC_ACQUIRE) != 0;
#else
  return true;
#endif
}

}  // namespace

struct LogMessage::LogMessageData {
  LogMessageData() = default;
  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  // Sets every field for a new record.
  void Begin(const char* file, int line, LogSeverity severity, Time timestamp);
  // Adds the text of one encoded value to the gathered text.
  void GatherText(const char* text, size_t size);
  // The record's stream, made on first use.
  std::ostream& stream();

  LogEntry entry;
  bool first_fatal = false;
  bool fail_quietly = false;
  bool is_perror = false;
  InlinedVector<LogSink*, 16> extra_sinks;
  bool extra_sinks_only = false;
  // Whether the global locale is the classic one: -1 until asked.
  int8_t classic_locale = -1;
  // The stream of every value that needs one; it has no buffer of its own, an OstreamView lends
  // it one. Made by the first such value, so that manipulators apply to every later one.
  std::optional<std::ostream> manipulated;
  char encoded_buf[kBufferSize];
  // The unwritten tail of encoded_buf; a length of 0 ends the encoding of this record.
  Span<char> encoded_remaining;
  // The formatted text. While values are streamed, the text of each is also gathered at
  // string_buf + kPrefixRoom, so that the text need not be decoded from the encoding; when that
  // text does not fit there whole, text_gathered is false and the flush decodes.
  char string_buf[kBufferSize];
  size_t text_size = 0;
  bool text_gathered = true;
};

void LogMessage::LogMessageData::GatherText(const char* text, size_t size) {
  // An empty value may come without characters at all (a null pointer), which memcpy may not see.
  if (!text_gathered || size == 0) return;
  if (size > kBufferSize - kPrefixRoom - text_size) {
    text_gathered = false;
    return;
  }
  memcpy(string_buf + kPrefixRoom + text_size, text, size);
  text_size += size;
}

void LogMessage::LogMessageData::Begin(const char* file, int line, LogSeverity severity,
                                       Time timestamp) {
  const std::string_view full = file != nullptr ? std::string_view(file) : std::string_view();
  entry.full_filename_ = full;
  entry.base_filename_ = Basename(full);
  entry.line_ = line;
  entry.prefix_ = ShouldPrependLogPrefix();
  entry.severity_ = NormalizeLogSeverity(severity);
  entry.verbose_level_ = LogEntry::kNoVerbosityLevel;
  entry.timestamp_ = timestamp;
  entry.tid_ = static_cast<int32_t>(base_internal::GetCachedTID());
  entry.text_with_prefix_and_newline_ = Span<char>();
  entry.prefix_len_ = 0;
  entry.encoding_ = Span<char>();
  entry.stacktrace_.clear();
  first_fatal = false;
  fail_quietly = false;
  is_perror = false;
  extra_sinks.clear();
  extra_sinks_only = false;
  classic_locale = -1;
  manipulated.reset();
  encoded_remaining = Span<char>(encoded_buf, kBufferSize);
  text_size = 0;
  text_gathered = true;
}

std::ostream& LogMessage::LogMessageData::stream() {
  if (!manipulated.has_value()) {
    manipulated.emplace(nullptr);
    manipulated->setf(std::ios_base::showbase | std::ios_base::boolalpha);
  }
  return *manipulated;
}

namespace {

// Each thread's own data block, used by every record of the thread that is not nested in another.
// It comes from the unhooked low-level allocator, not from the heap: a leak checker that does not
// read thread-local storage would otherwise report it. While cached it owns no heap memory.
struct LogRecordCache {
  LogRecordCache() = default;
  LogRecordCache(const LogRecordCache&) = delete;
  LogRecordCache& operator=(const LogRecordCache&) = delete;
  ~LogRecordCache() {
    if (block != nullptr) {
      block->~LogMessageData();
      base_internal::LowLevelAlloc::Free(block);
      block = nullptr;
    }
    // Records made while the thread's remaining destructors run allocate and free their own.
    gone = true;
  }

  LogMessage::LogMessageData* block = nullptr;
  bool in_use = false;
  bool gone = false;
};

thread_local LogRecordCache log_record_cache;

}  // namespace

void LogMessage::DataRelease::operator()(LogMessageData* data) const {
  LogRecordCache& cache = log_record_cache;
  if (data != cache.block) {
    delete data;
    return;
  }
  // Heap memory the record acquired goes now, not with a later record.
  data->manipulated.reset();
  data->entry.stacktrace_ = std::string();
  if (data->extra_sinks.capacity() > data->extra_sinks.inlined_capacity()) {
    data->extra_sinks = InlinedVector<LogSink*, 16>();
  }
  cache.in_use = false;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity) : saved_errno_(errno) {
  const Time timestamp = Now();
  LogRecordCache& cache = log_record_cache;
  LogMessageData* data;
  if (!cache.in_use && !cache.gone) {
    if (cache.block == nullptr) {
      void* memory = base_internal::LowLevelAlloc::AllocWithArena(
          sizeof(LogMessageData), base_internal::LowLevelAlloc::UnhookedArena());
      cache.block = new (memory) LogMessageData;
    }
    cache.in_use = true;
    data = cache.block;
  } else {
    data = new LogMessageData;
  }
  data_.reset(data);
  data->Begin(file, line, severity, timestamp);
  LogBacktraceIfNeeded();
}

LogMessage::~LogMessage() {
  Flush();
  data_.reset();
  errno = saved_errno_;
}

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->entry.full_filename_ = file;
  data_->entry.base_filename_ = Basename(file);
  data_->entry.line_ = line;
  LogBacktraceIfNeeded();
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  data_->entry.verbose_level_ =
      verbose_level == LogEntry::kNoVerbosityLevel ? verbose_level : std::max(0, verbose_level);
  return *this;
}

LogMessage& LogMessage::WithPerror() {
  data_->is_perror = true;
  return *this;
}

LogMessage& LogMessage::OutputToSink(LogSink* sink, bool also) {
  if (!also) {
    data_->extra_sinks.clear();
    data_->extra_sinks_only = true;
  }
  if (sink != nullptr) data_->extra_sinks.push_back(sink);
  return *this;
}

bool LogMessage::CanSkipStream() {
  LogMessageData& data = *data_;
  if (data.manipulated.has_value()) return false;
  if (data.classic_locale < 0) {
    data.classic_locale = !AnyLocaleMade() || std::locale() == std::locale::classic() ? 1 : 0;
  }
  return data.classic_locale == 1;
}

void LogMessage::CopyCString(const char* text) {
  // Before the record's stream exists no width is pending and the locale plays no part; a null
  // pointer takes the stream's own path, which writes nothing.
  if (text != nullptr && !data_->manipulated.has_value()) {
    CopyStreamedText(std::string_view(text));
    return;
  }
  OstreamView view(*data_);
  view.stream() << text;
}

// In the classic locale with the stream's initial flags (decimal, no width), the stream writes an
// integer exactly as FastIntToBuffer does.
template <typename T>
void LogMessage::CopyInteger(T v) {
  if (!CanSkipStream()) {
    OstreamView view(*data_);
    view.stream() << v;
    return;
  }
  char digits[numbers_internal::kFastToBufferSize];
  const char* end = numbers_internal::FastIntToBuffer(v, digits);
  CopyStreamedText(std::string_view(digits, static_cast<size_t>(end - digits)));
}

LogMessage& LogMessage::operator<<(char v) {
  if (!CanSkipStream()) {
    OstreamView view(*data_);
    view.stream() << v;
  } else {
    CopyStreamedText(std::string_view(&v, 1));
  }
  return *this;
}

LogMessage& LogMessage::operator<<(unsigned char v) { return *this << static_cast<char>(v); }

LogMessage& LogMessage::operator<<(bool v) {
  // The stream writes booleans as words (boolalpha).
  if (!CanSkipStream()) {
    OstreamView view(*data_);
    view.stream() << v;
  } else {
    CopyStreamedText(v ? std::string_view("true") : std::string_view("false"));
  }
  return *this;
}

#define CORE_LOG_INTERNAL_INTEGER(Type)        \
  LogMessage& LogMessage::operator<<(Type v) { \
    CopyInteger(v);                            \
    return *this;                              \
  }
CORE_LOG_INTERNAL_INTEGER(short)
CORE_LOG_INTERNAL_INTEGER(unsigned short)
CORE_LOG_INTERNAL_INTEGER(int)
CORE_LOG_INTERNAL_INTEGER(unsigned int)
CORE_LOG_INTERNAL_INTEGER(long)
CORE_LOG_INTERNAL_INTEGER(unsigned long)
#undef CORE_LOG_INTERNAL_INTEGER

#define CORE_LOG_INTERNAL_STREAMED(Type)         \
  LogMessage& LogMessage::operator<<(Type v) {   \
    OstreamView view(*data_);                    \
    view.stream() << v;                          \
    return *this;                                \
  }
CORE_LOG_INTERNAL_STREAMED(void*)
CORE_LOG_INTERNAL_STREAMED(const void*)
CORE_LOG_INTERNAL_STREAMED(double)
CORE_LOG_INTERNAL_STREAMED(StreamManipulator)
CORE_LOG_INTERNAL_STREAMED(FormatManipulator)
#undef CORE_LOG_INTERNAL_STREAMED

LogMessage& LogMessage::operator<<(const std::string& v) {
  CopyToEncodedBuffer(v, kNotLiteral);
  return *this;
}

LogMessage& LogMessage::operator<<(std::string_view v) {
  CopyToEncodedBuffer(v, kNotLiteral);
  return *this;
}

void LogMessage::CopyToEncodedBuffer(std::string_view text, StringType type) {
  // With room for the headers the value is encoded whole; otherwise it may be shortened, and the
  // flush decodes what was kept.
  if (text.size() + kMaxValueHeaders <= data_->encoded_remaining.size()) {
    data_->GatherText(text.data(), text.size());
  } else {
    data_->text_gathered = false;
  }
  if (text.size() < kShortValueLimit && text.size() + 4 <= data_->encoded_remaining.size()) {
    char* p = data_->encoded_remaining.data();
    p[0] = static_cast<char>((kValue << 3) | 2);
    p[1] = static_cast<char>(text.size() + 2);
    p[2] = static_cast<char>(((type == kLiteral ? kLiteralString : kString) << 3) | 2);
    p[3] = static_cast<char>(text.size());
    if (!text.empty()) memcpy(p + 4, text.data(), text.size());
    data_->encoded_remaining.remove_prefix(text.size() + 4);
    return;
  }
  Span<char> encoded_remaining_copy = data_->encoded_remaining;
  const Span<char> start =
      EncodeMessageStart(kValue, text.size() + 20, &encoded_remaining_copy);
  if (EncodeBytesTruncate(type == kLiteral ? kLiteralString : kString, text,
                          &encoded_remaining_copy)) {
    EncodeMessageLength(start, &encoded_remaining_copy);
    data_->encoded_remaining = encoded_remaining_copy;
  } else {
    // Nothing more fits: later values of this record are dropped.
    data_->encoded_remaining.remove_suffix(data_->encoded_remaining.size());
  }
}

void LogMessage::CopyStreamedText(std::string_view text) {
  // The same headers, of the same widths, as an OstreamView reserves.
  if (data_->encoded_remaining.size() >= kStreamedTwoByteMinimum &&
      text.size() + 6 <= data_->encoded_remaining.size()) {
    char* p = data_->encoded_remaining.data();
    p[0] = static_cast<char>((kValue << 3) | 2);
    PutTwoByteLength(text.size() + 3, p + 1);
    p[3] = static_cast<char>((kString << 3) | 2);
    PutTwoByteLength(text.size(), p + 4);
    if (text.empty()) return;  // as the stream: nothing written, nothing kept
    memcpy(p + 6, text.data(), text.size());
    data_->GatherText(text.data(), text.size());
    data_->encoded_remaining.remove_prefix(text.size() + 6);
    return;
  }
  Span<char> encoded_remaining_copy = data_->encoded_remaining;
  const Span<char> message_start =
      EncodeMessageStart(kValue, encoded_remaining_copy.size(), &encoded_remaining_copy);
  const Span<char> string_start =
      EncodeMessageStart(kString, encoded_remaining_copy.size(), &encoded_remaining_copy);
  if (string_start.empty()) {
    data_->encoded_remaining.remove_suffix(data_->encoded_remaining.size());
    return;
  }
  const size_t written = std::min(text.size(), encoded_remaining_copy.size());
  if (written == 0) return;
  memcpy(encoded_remaining_copy.data(), text.data(), written);
  data_->GatherText(text.data(), written);
  encoded_remaining_copy.remove_prefix(written);
  EncodeMessageLength(string_start, &encoded_remaining_copy);
  EncodeMessageLength(message_start, &encoded_remaining_copy);
  data_->encoded_remaining = encoded_remaining_copy;
}

void LogMessage::FailWithoutStackTrace() {
  SetSuppressSigabortTrace(true);
  abort();
}

void LogMessage::FailQuietly() { _exit(1); }

void LogMessage::SetFailQuietly() { data_->fail_quietly = true; }

void LogMessage::LogBacktraceIfNeeded() {
  if (!IsInitialized()) return;
  if (!ShouldLogBacktraceAt(data_->entry.base_filename_, data_->entry.line_)) return;
  OstreamView view(*data_);
  view.stream() << " (stacktrace:\n";
  debugging_internal::DumpStackTrace(1, MaxFramesInLogStackTrace(),
                                     ShouldSymbolizeLogStackTrace(), WriteToStream,
                                     &view.stream());
  view.stream() << ") ";
}

void LogMessage::Flush() {
  if (data_->entry.severity_ < MinLogLevel()) return;
  if (data_->is_perror) {
    CopyToEncodedBuffer(": ", kLiteral);
    CopyToEncodedBuffer(base_internal::StrError(saved_errno_), kNotLiteral);
    CopyToEncodedBuffer(" [", kLiteral);
    *this << saved_errno_;
    CopyToEncodedBuffer("]", kLiteral);
  }
  if (data_->entry.severity_ == LogSeverity::kFatal && ExitOnDFatal()) {
    bool expected = false;
    if (seen_fatal.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
      data_->first_fatal = true;
    }
  }
  FinalizeEncodingAndFormat();
  data_->entry.encoding_ = Span<char>(
      data_->encoded_buf, static_cast<size_t>(data_->encoded_remaining.data() - data_->encoded_buf));
  SendToLog();
}

void LogMessage::FinalizeEncodingAndFormat() {
  LogMessageData& data = *data_;
  LogEntry& entry = data.entry;
  Span<const char> encoded(data.encoded_buf,
                           static_cast<size_t>(data.encoded_remaining.data() - data.encoded_buf));
  // Two bytes are kept for the newline and the NUL.
  Span<char> string_remaining(data.string_buf, kBufferSize - 2);
  if (entry.prefix_) {
    entry.prefix_len_ = FormatLogPrefix(
        entry.severity_, entry.timestamp_, entry.tid_, entry.base_filename_, entry.line_,
        ThreadIsLoggingToLogSink() ? PrefixFormat::kRaw : PrefixFormat::kNotRaw,
        string_remaining);
  } else {
    entry.prefix_len_ = 0;
  }
  if (data.text_gathered && entry.prefix_len_ < kPrefixRoom &&
      data.text_size + 2 <= string_remaining.size()) {
    // Every value fits behind the prefix: the gathered text is the decoded one.
    memmove(string_remaining.data(), data.string_buf + kPrefixRoom, data.text_size);
    string_remaining.remove_prefix(data.text_size);
    encoded = Span<const char>();
  }
  ProtoField field;
  while (field.DecodeFrom(&encoded) && field.tag() == kValue) {
    if (field.type() != WireType::kLengthDelimited) continue;
    if (string_remaining.size() < 2) break;
    Span<const char> value_fields(field.bytes().data(), field.bytes().size());
    ProtoField value;
    bool truncated = false;
    while (value.DecodeFrom(&value_fields)) {
      if ((value.tag() == kString || value.tag() == kLiteralString) &&
          value.type() == WireType::kLengthDelimited &&
          !AppendFitting(value.bytes(), string_remaining)) {
        truncated = true;
        break;
      }
    }
    if (truncated) break;
  }
  size_t n = static_cast<size_t>(string_remaining.data() - data.string_buf);
  if (n == 0) {
    data.string_buf[n++] = '\n';
  } else if (data.string_buf[n - 1] != '\n') {
    data.string_buf[n++] = '\n';
  }
  data.string_buf[n] = '\0';
  entry.text_with_prefix_and_newline_ = Span<char>(data.string_buf, std::min(n + 1, kBufferSize));
}

void LogMessage::SendToLog() {
  const bool dies = data_->entry.severity_ == LogSeverity::kFatal && ExitOnDFatal();
  if (dies) PrepareToDie();
  LogToSinks(data_->entry, Span<LogSink*>(data_->extra_sinks.data(), data_->extra_sinks.size()),
             data_->extra_sinks_only);
  if (dies) {
    FlushLogSinks();
    if (data_->fail_quietly) FailQuietly();
    FailWithoutStackTrace();
  }
}

void LogMessage::PrepareToDie() {
  if (data_->first_fatal) CoreInternalOnFatalLogMessage(data_->entry);
  if (data_->fail_quietly) return;
  // The first delivery writes the message; the second one below carries the stack.
  LogToSinks(data_->entry, Span<LogSink*>(data_->extra_sinks.data(), data_->extra_sinks.size()),
             data_->extra_sinks_only);
  data_->entry.stacktrace_ = "*** Check failure stack trace: ***\n";
  debugging_internal::DumpStackTrace(0, MaxFramesInLogStackTrace(),
                                     ShouldSymbolizeLogStackTrace(), WriteToString,
                                     &data_->entry.stacktrace_);
}

LogMessage::OstreamView::OstreamView(LogMessageData& message_data)
    : data_(message_data), encoded_remaining_copy_(message_data.encoded_remaining) {
  message_start_ =
      EncodeMessageStart(kValue, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  string_start_ =
      EncodeMessageStart(kString, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  setp(encoded_remaining_copy_.data(),
       encoded_remaining_copy_.data() + encoded_remaining_copy_.size());
  std::ostream& stream = data_.stream();
  stream.rdbuf(this);
  stream.clear();
}

LogMessage::OstreamView::~OstreamView() {
  data_.manipulated->rdbuf(nullptr);
  data_.manipulated->clear();
  if (string_start_.empty()) {
    // The headers did not fit: nothing more is encoded for this record.
    data_.encoded_remaining.remove_suffix(data_.encoded_remaining.size());
    return;
  }
  const size_t written = static_cast<size_t>(pptr() - pbase());
  if (written == 0) return;
  data_.GatherText(pbase(), written);
  encoded_remaining_copy_.remove_prefix(written);
  EncodeMessageLength(string_start_, &encoded_remaining_copy_);
  EncodeMessageLength(message_start_, &encoded_remaining_copy_);
  data_.encoded_remaining = encoded_remaining_copy_;
}

std::ostream& LogMessage::OstreamView::stream() { return *data_.manipulated; }

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure_msg)
    : LogMessage(file, line, LogSeverity::kFatal) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  FailWithoutStackTrace();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               std::string_view failure_msg)
    : LogMessageQuietlyFatal(file, line) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  FailQuietly();
}

void DieBecauseNull(const char* file, int line, const char* exprtext) {
  LogMessageFatal(__FILE__, __LINE__).AtLocation(file, line)
      << std::string("Check failed: '") + exprtext + "' Must be non-null";
  __builtin_unreachable();
}

}  // namespace log_internal
}  // namespace core

