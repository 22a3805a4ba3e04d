/*
 * Runs a format string over an argument list and reports the result in the form each entry point
 * needs. FormatUntyped hands the parser a Converter, which receives the literal text and the
 * directives, looks up the arguments and has them write into one shared sink. A failed lookup or
 * conversion makes FormatUntyped return false with earlier output still in place, so each wrapper
 * decides what becomes of it. The wrappers read counts and errors only after FormatUntyped has
 * returned.
 */
#include "core/strings/internal/str_format/bind.h"

#include <cerrno>
#include <climits>

#include "core/strings/internal/str_format/output.h"
#include "core/strings/internal/str_format/parser.h"

namespace core {
namespace str_format_internal {
namespace {

// Binds parsed directives to the arguments and converts them into the sink.
class Converter {
 public:
  Converter(FormatSinkImpl* sink, FormatArgs args) : sink_(sink), args_(args) {}

  void Append(string_view text) { sink_->Append(text); }

  bool ConvertOne(const UnboundConversion& conv) {
    const FormatArgImpl* arg = Arg(conv.arg_position);
    if (arg == nullptr) return false;
    Flags flags = conv.flags;
    int width = -1;
    int precision = -1;
    if (!conv.is_basic()) {
      // A basic directive skips this block, so its width and precision stay at -1, meaning unset.
      width = conv.width;
      if (UnboundConversion::TakenFromArg(width)) {
        const FormatArgImpl* w = Arg(UnboundConversion::ArgOf(width));
        // The variable first holds the encoded argument reference and is then overwritten with
        // that argument's value.
        if (w == nullptr || !w->ToInt(&width)) return false;
        if (width < 0) {
          // A negative width means left justification.
          flags = flags | Flags::kLeft;
          // -INT_MIN does not fit in an int, so that one width becomes INT_MAX.
          width = width == INT_MIN ? INT_MAX : -width;
        }
      }
      precision = conv.precision;
      if (UnboundConversion::TakenFromArg(precision)) {
        const FormatArgImpl* p = Arg(UnboundConversion::ArgOf(precision));
        if (p == nullptr || !p->ToInt(&precision)) return false;
        // A negative '*' precision counts as none given.
        if (precision < 0) precision = -1;
      }
    }
    return arg->Convert(FormatConversionSpecImpl(conv.conv, flags, conv.length_mod, width,
                                                 precision),
                        sink_);
  }

 private:
  const FormatArgImpl* Arg(int position) const {
    // Positions count from 1; 0 and anything past the last argument give null, which ConvertOne
    // turns into failure.
    if (position < 1 || static_cast<size_t>(position) > args_.size()) return nullptr;
    return &args_[static_cast<size_t>(position) - 1];
  }

  FormatSinkImpl* sink_;
  FormatArgs args_;
};

}  // namespace

void FormatStringDoesNotMatchArguments() {}

bool FormatUntyped(FormatRawSinkImpl raw_sink, UntypedFormatSpecImpl format, FormatArgs args) {
  FormatSinkImpl sink(raw_sink);
  Converter converter(&sink, args);
  return ParseFormatString(format.text(), converter);
}

std::string FormatPack(UntypedFormatSpecImpl format, FormatArgs args) {
  std::string out;
  if (!FormatUntyped(FormatRawSinkImpl(&out), format, args)) out.clear();
  return out;
}

std::string& AppendPack(std::string* out, UntypedFormatSpecImpl format, FormatArgs args) {
  size_t original = out->size();
  if (!FormatUntyped(FormatRawSinkImpl(out), format, args)) out->resize(original);
  return *out;
}

int FprintF(std::FILE* output, UntypedFormatSpecImpl format, FormatArgs args) {
  FILERawSink sink(output);
  if (!FormatUntyped(sink.AsRaw(), format, args)) {
    errno = EINVAL;
    return -1;
  }
  if (sink.error() != 0) {
    errno = sink.error();
    return -1;
  }
  // The count must fit the int result; the text has already been sent to the sink by this point.
  if (sink.count() > static_cast<size_t>(INT_MAX)) {
    errno = EFBIG;
    return -1;
  }
  return static_cast<int>(sink.count());
}

int SnprintF(char* output, size_t size, UntypedFormatSpecImpl format, FormatArgs args) {
  // Holds one byte back for the NUL; a size of 0 stays 0 instead of wrapping.
  BufferRawSink sink(output, size > 0 ? size - 1 : 0);
  bool ok = FormatUntyped(sink.AsRaw(), format, args);
  size_t total = sink.total_written();
  // Comes before the failure check, so partial output is terminated too. With size 4 and the full
  // output "hello", total is 5, the NUL goes to output[3] after "hel", and 5 is returned.
  if (size > 0) output[total < size - 1 ? total : size - 1] = '\0';
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  if (total > static_cast<size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(total);
}

}  // namespace str_format_internal
}  // namespace core
