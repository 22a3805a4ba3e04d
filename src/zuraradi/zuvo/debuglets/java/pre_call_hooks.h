// Pre-call hooks: checks that run before the safe method caller calls a JDK method directly
// through JNI although the direct call could do too much. Each takes the caller, the object the
// method is called on (null for static methods) and the arguments, which it may rewrite in place,
// and returns a Success of void to let the call go on, or the call's result (an error or a Java
// exception) to end it.
//
// The element limit of every hook is the flag safe_caller_max_array_elements, read at each call;
// exactly the limit is allowed. The same limit bounds the length of a text a direct call makes:
// the hooks compute the longest possible result in 64 bits from the receiver and the String,
// array and int arguments before the call, since a single call (a repeat, a format width) can ask
// the heap for gigabytes while the budgets count only calls.
//
// Hooks run on the calling application thread inside the caller's call and keep no state.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_PRE_CALL_HOOKS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_PRE_CALL_HOOKS_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

namespace zuraradi::zuvo {

class SafeMethodCaller;

inline constexpr char MethodNotSafeCopyArrayTooLarge[] =
    "Method $0 blocked (attempted to copy $1 elements of an array)";

// clone of java.lang.Object: refuses to clone an array longer than the limit.
MethodCallResult ObjectClonePre(SafeMethodCaller* caller, jobject object,
                                std::vector<JVariant>* arguments);

// arraycopy of java.lang.System (source, source position, destination, destination position,
// length): refuses to copy more elements than the limit, and to copy any element into an array
// not created during the caller's use.
MethodCallResult SystemArraycopyPre(SafeMethodCaller* caller, jobject object,
                                    std::vector<JVariant>* arguments);

// format of java.lang.String (every overload; the varargs array comes last): replaces the varargs
// array by a new one holding only boxed primitives, strings and nulls, each other element turned
// into the string its toString returns under the caller's rules and budgets; then refuses a
// pattern whose widths and precisions could make the text longer than the limit.
MethodCallResult StringFormatPre(SafeMethodCaller* caller, jobject object,
                                 std::vector<JVariant>* arguments);

// Every other method of java.lang.String that is called directly: refuses a concat, repeat,
// replace, replaceAll, replaceFirst, join or indent whose result could be longer than the limit,
// runs formatted through the checks of format (its pattern is the receiver), and refuses
// transform, which would run a function the caller passes.
MethodCallResult StringResultLengthPre(SafeMethodCaller* caller, jobject object,
                                       std::vector<JVariant>* arguments);

// append of java.lang.StringBuilder: refuses an append that could make the builder's text longer
// than the limit.
MethodCallResult StringBuilderAppendPre(SafeMethodCaller* caller, jobject object,
                                        std::vector<JVariant>* arguments);

// The longest text that java.util.Formatter can make of `pattern` when no argument's own text is
// longer than `longest_argument` characters: the literal characters plus, per format specifier,
// the larger of its width and the argument's text extended by its precision. Saturates instead of
// overflowing.
int64_t LongestFormattedLength(const std::u16string& pattern, int64_t longest_argument);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_PRE_CALL_HOOKS_H_
