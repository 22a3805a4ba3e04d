// ValueFormatter: the text and type name that one captured value shows, with the string length
// limits and truncation markers, and the questions the collectors ask about a value: is it shown
// inline, is its class an immutable value class, how much does it weigh in a snapshot's budget.
//
// Strings are read through JNI, at most `max_string_length` UTF-16 units of them (one fewer when
// the cut would fall between the two halves of a surrogate pair), and shown as standard UTF-8: the
// JVM's modified UTF-8 is rewritten (U+0000 becomes the six characters "\u0000", a surrogate pair
// its four-byte sequence, a lone surrogate U+FFFD), so the text is always valid UTF-8.
//
// Stateless; the string functions need a valid reference to the string and the calling thread's
// JNI environment (jni()).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_VALUE_FORMATTER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_VALUE_FORMATTER_H_

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/named_jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// Closes a quoted string that was not cut, and the same without quotes.
inline constexpr char kNormalStringSuffix[] = "\"";
inline constexpr char kNormalStringSuffixNoQuotes[] = "";
// Ends a string that was cut.
inline constexpr char kTruncatedStringSuffix[] = " ...\"";
inline constexpr char kTruncatedStringSuffixNoQuotes[] = " ...";

// The status of a cut string ($0: its full length): in a watched expression, elsewhere.
inline constexpr char FormatTrimmedExpressionString[] = "length=$0";
inline constexpr char FormatTrimmedLocalString[] =
    "length=$0; Use in an expression to see more data";

class ValueFormatter {
 public:
  struct Options {
    bool quote_string = true;         // wrap strings in double quotes
    int32_t max_string_length = 256;  // the most UTF-16 units of a string shown
  };

  // The limit of watched expressions; a string cut at it gets FormatTrimmedExpressionString.
  static constexpr int32_t kMaxExpressionStringLength = 2048;
  // The most UTF-16 units of one string that the capture budget counts.
  static constexpr int32_t kMaxBudgetStringLength = 256;

  // True only for java.lang.String.
  static bool IsImmutableValueObject(WellKnownJClass well_known_jclass);

  // Whether the value is shown inline (an error, a primitive, a string or a null) rather than as
  // a reference to an object of the snapshot's object table.
  static bool IsValue(const NamedJVariant& source);

  // The weight of the value in a snapshot's capture budget: the name's bytes plus the status
  // description's texts, or 8 for any value but a string, 4 for a null string, and for a string
  // its length (at most 256) plus 2.
  static int32_t GetTotalDataSize(const NamedJVariant& source);

  // Writes the value's text to `formatted_value` and its type name to `type` (when not null):
  // "String" for a non-null string, the Java name of a primitive kind, "" for other objects and
  // null strings. Returns a status only when a string was cut.
  static std::unique_ptr<StatusMessageModel> Format(const NamedJVariant& source,
                                                    const Options& options,
                                                    std::string* formatted_value,
                                                    std::string* type);

  // Where a string cut after `cut` units ends: one unit earlier when the last unit kept and the
  // first one dropped are the two halves of a surrogate pair.
  static jsize CutBeforeSurrogatePair(jsize cut, jchar last_kept, jchar first_dropped);
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_VALUE_FORMATTER_H_
