#include "zuraradi/zuvo/debuglets/java/pre_call_hooks.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/flags/flag.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kPreCallHooksUnit[] = "pre_call_hooks";
constexpr int kHookSiteToStringNotObject = 101;

constexpr char kHookStringSignature[] = "Ljava/lang/String;";
constexpr char kHookStringBuilderSignature[] = "Ljava/lang/StringBuilder;";
constexpr char kHookStringBufferSignature[] = "Ljava/lang/StringBuffer;";

// Element classes that format may read without running application code.
constexpr std::string_view kHookFormatSafeElementSignatures[] = {
    "Ljava/lang/Byte;",    "Ljava/lang/Float;",   "Ljava/lang/Double;",
    "Ljava/lang/Boolean;", "Ljava/lang/Integer;", "Ljava/lang/Character;",
    "Ljava/lang/Long;",    "Ljava/lang/Short;",   "Ljava/lang/String;",
};

// Longest text of one primitive value appended to a builder (a double's shortest form is 24).
constexpr int64_t kHookPrimitiveTextMaxChars = 32;
// Longest text format makes of a boxed primitive before its precision: a double's 309 integer
// digits with grouping separators, sign, point and exponent, or a date and time conversion.
constexpr int64_t kHookFormattedValueMaxChars = 450;
// What "null" adds to a text.
constexpr int64_t kHookNullTextChars = 4;
// Bounds saturate here instead of overflowing; far above any element limit.
constexpr int64_t kHookTextBoundCap = int64_t{1} << 62;

int64_t HookAddCapped(int64_t a, int64_t b) {
  return a > kHookTextBoundCap - b ? kHookTextBoundCap : std::min(a + b, kHookTextBoundCap);
}

int64_t HookMulCapped(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > kHookTextBoundCap / b ? kHookTextBoundCap : a * b;
}

int64_t HookElementLimit() { return core::GetFlag(FLAGS_safe_caller_max_array_elements); }

MethodCallResult HookGoOn() { return MethodCallResult::Success(JVariant()); }

MethodCallResult HookTextTooLong(SafeMethodCaller* caller, int64_t length) {
  return MethodCallResult::Error(FormatMessageModel{
      MethodNotSafeNewArrayTooLarge, {caller->GetCurrentMethodName(), std::to_string(length)}});
}

MethodCallResult HookCheckTextLength(SafeMethodCaller* caller, int64_t length) {
  return length > HookElementLimit() ? HookTextTooLong(caller, length) : HookGoOn();
}

jobject HookObjectArgument(const std::vector<JVariant>& arguments, size_t index) {
  jobject object = nullptr;
  if (index < arguments.size()) arguments[index].get(&object);
  return object;
}

int64_t HookIntArgument(const std::vector<JVariant>& arguments, size_t index) {
  jint value = 0;
  if (index < arguments.size()) arguments[index].get(&value);
  return value;
}

bool HookIsJavaString(jobject object) {
  return object != nullptr && GetObjectClassSignature(object) == kHookStringSignature;
}

int64_t HookStringLength(jobject string) {
  return jni()->GetStringLength(static_cast<jstring>(string));
}

// The length of a text argument as far as it can be read without running application code:
// strings and the JDK's two builders (their character count field, read as it stands: a
// StringBuffer's length() would wait for the buffer's lock, which another thread may hold); "null"
// for null; 0 for anything else, whose length only its own code knows.
int64_t HookTextArgumentLength(jobject text) {
  if (text == nullptr) return kHookNullTextChars;
  const std::string signature = GetObjectClassSignature(text);
  if (signature == kHookStringSignature) return HookStringLength(text);
  if (signature != kHookStringBuilderSignature && signature != kHookStringBufferSignature) return 0;
  JNIEnv* env = jni();
  JniLocalRef cls = GetObjectClass(text);
  jfieldID count = env->GetFieldID(static_cast<jclass>(cls.get()), "count", "I");
  if (count == nullptr) {
    env->ExceptionClear();
    return 0;
  }
  return std::max<jint>(env->GetIntField(text, count), 0);
}

// Whether a direct call may be handed `text` where the method takes a CharSequence: the method
// reads it through its own methods (toString, length, charAt), which run no application code and
// take no lock only for a String or a StringBuilder.
bool HookIsPlainText(jobject text) {
  if (text == nullptr) return true;
  const std::string signature = GetObjectClassSignature(text);
  return signature == kHookStringSignature || signature == kHookStringBuilderSignature;
}

// Refuses a direct call of the method `class_name`.`method` whose CharSequence, CharSequence[],
// StringBuffer or Iterable arguments could run application code or wait for another thread's
// lock in it: anything but null, a String or a StringBuilder (an Iterable always, since it is
// walked through its own iterator).
MethodCallResult HookCheckTextArguments(const char* class_name,
                                        const ClassMetadataReader::Method& method,
                                        const std::vector<JVariant>& arguments) {
  JMethodSignature signature;
  if (!ParseJMethodSignature(method.signature, &signature)) return HookGoOn();
  for (size_t i = 0; i < signature.arguments.size() && i < arguments.size(); ++i) {
    const std::string& parameter = signature.arguments[i].object_signature;
    if (signature.arguments[i].type != JType::Object) continue;
    jobject argument = HookObjectArgument(arguments, i);
    bool plain = true;
    if (parameter == "Ljava/lang/CharSequence;" || parameter == kHookStringBufferSignature) {
      plain = HookIsPlainText(argument);
    } else if (parameter == "Ljava/lang/Iterable;") {
      plain = argument == nullptr;
    } else if (parameter == "[Ljava/lang/CharSequence;" && argument != nullptr) {
      JNIEnv* env = jni();
      const jsize count = env->GetArrayLength(static_cast<jarray>(argument));
      for (jsize j = 0; j < count && plain; ++j) {
        JniLocalRef element(env->GetObjectArrayElement(static_cast<jobjectArray>(argument), j));
        plain = HookIsPlainText(element.get());
      }
    }
    if (!plain) {
      return MethodCallResult::Error(
          FormatMessageModel{MethodNotSafe, {std::string(class_name) + "." + method.name}});
    }
  }
  return HookGoOn();
}

std::u16string HookJavaStringChars(jobject string) {
  JNIEnv* env = jni();
  const jsize length = env->GetStringLength(static_cast<jstring>(string));
  std::u16string chars(static_cast<size_t>(length), u'\0');
  env->GetStringRegion(static_cast<jstring>(string), 0, length,
                       reinterpret_cast<jchar*>(chars.data()));
  return chars;
}

int64_t HookCountChar(const std::u16string& text, char16_t c) {
  return std::count(text.begin(), text.end(), c);
}

// Reads decimal digits at `*i`, saturating; -1 when there are none.
int64_t HookReadFormatNumber(const std::u16string& pattern, size_t* i) {
  if (*i >= pattern.size() || pattern[*i] < u'0' || pattern[*i] > u'9') return -1;
  int64_t value = 0;
  while (*i < pattern.size() && pattern[*i] >= u'0' && pattern[*i] <= u'9') {
    value =
        std::min(HookAddCapped(HookMulCapped(value, 10), pattern[*i] - u'0'), kHookTextBoundCap);
    ++*i;
  }
  return value;
}

bool HookIsFormatFlag(char16_t c) {
  return c == u'-' || c == u'#' || c == u'+' || c == u' ' || c == u'0' || c == u',' || c == u'(' ||
         c == u'<';
}

bool HookIsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The arguments of format rewritten so that formatting cannot reach application code (see the
// header), and the longest text any of them formats to.
struct HookFormatArguments {
  MethodCallResult result = HookGoOn();
  int64_t longest_argument = kHookFormattedValueMaxChars;
};

HookFormatArguments HookRewriteFormatArguments(SafeMethodCaller* caller, const char* method_name,
                                               std::vector<JVariant>* arguments) {
  HookFormatArguments rewritten;
  if (arguments->empty()) return rewritten;
  jobject varargs = nullptr;
  if (!arguments->back().get(&varargs) || varargs == nullptr) return rewritten;
  const JSignature array_type = JSignatureFromSignature(GetObjectClassSignature(varargs));
  if (!IsArrayObjectType(array_type) ||
      GetArrayElementJSignature(array_type).type != JType::Object) {
    return rewritten;
  }

  JNIEnv* env = jni();
  const jsize count = env->GetArrayLength(static_cast<jarray>(varargs));
  if (count > HookElementLimit()) {
    rewritten.result = MethodCallResult::Error(
        FormatMessageModel{MethodNotSafeNewArrayTooLarge, {method_name, std::to_string(count)}});
    return rewritten;
  }
  JniLocalRef safe(env->NewObjectArray(count, jniproxy::Object()->GetClass(), nullptr));
  if (safe == nullptr) {
    rewritten.result = MethodCallResult::PendingJniException();
    return rewritten;
  }
  const ClassMetadataReader::Method to_string = [] {
    ClassMetadataReader::Method method;
    method.class_signature = JSignature{JType::Object, "Ljava/lang/Object;"};
    method.name = "toString";
    method.signature = "()Ljava/lang/String;";
    return method;
  }();
  for (jsize i = 0; i < count; ++i) {
    JniLocalRef element(env->GetObjectArrayElement(static_cast<jobjectArray>(varargs), i));
    if (element == nullptr) continue;
    const std::string signature = GetObjectClassSignature(element.get());
    if (std::find(std::begin(kHookFormatSafeElementSignatures),
                  std::end(kHookFormatSafeElementSignatures),
                  signature) != std::end(kHookFormatSafeElementSignatures)) {
      if (signature == kHookStringSignature) {
        rewritten.longest_argument =
            std::max(rewritten.longest_argument, HookStringLength(element.get()));
      }
      env->SetObjectArrayElement(static_cast<jobjectArray>(safe.get()), i, element.get());
      continue;
    }
    MethodCallResult text = caller->InvokeInternal(false, to_string, element.get(), {});
    if (text.type() != MethodCallResult::Type::Success) {
      rewritten.result = std::move(text);
      return rewritten;
    }
    jobject string = nullptr;
    if (!text.return_value().get(&string)) {
      rewritten.result = MethodCallResult::Error(
          InternalErrorMessage(kPreCallHooksUnit, kHookSiteToStringNotObject));
      return rewritten;
    }
    if (string != nullptr) {
      rewritten.longest_argument = std::max(rewritten.longest_argument, HookStringLength(string));
    }
    env->SetObjectArrayElement(static_cast<jobjectArray>(safe.get()), i, string);
  }
  arguments->back() = JVariant::AttachRef(JVariant::ReferenceKind::Local, safe.release());
  return rewritten;
}

// format's checks for `pattern` (a String, or null when the call will throw anyway).
MethodCallResult HookFormatChecks(SafeMethodCaller* caller, const char* method_name,
                                  jobject pattern, std::vector<JVariant>* arguments) {
  HookFormatArguments rewritten = HookRewriteFormatArguments(caller, method_name, arguments);
  if (rewritten.result.type() != MethodCallResult::Type::Success)
    return std::move(rewritten.result);
  if (!HookIsJavaString(pattern)) return HookGoOn();
  return HookCheckTextLength(
      caller, LongestFormattedLength(HookJavaStringChars(pattern), rewritten.longest_argument));
}

// The longest result of the String method `name` (signature `signature`) on `receiver`, or -1
// when the method cannot make a text longer than its inputs.
int64_t HookLongestStringResult(const std::string& name, const std::string& signature,
                                jobject receiver, const std::vector<JVariant>& arguments) {
  const int64_t length = HookIsJavaString(receiver) ? HookStringLength(receiver) : 0;
  if (name == "concat") {
    return HookAddCapped(length, HookTextArgumentLength(HookObjectArgument(arguments, 0)));
  }
  if (name == "repeat") return HookMulCapped(length, HookIntArgument(arguments, 0));
  if (name == "indent") {
    // Every line, the last one without a line end too, gets n spaces and a line end.
    const int64_t n = std::max<int64_t>(HookIntArgument(arguments, 0), 0);
    return HookAddCapped(length, HookMulCapped(length + 1, n + 1));
  }
  if (name == "replace" &&
      signature == "(Ljava/lang/CharSequence;Ljava/lang/CharSequence;)Ljava/lang/String;") {
    const int64_t target = HookTextArgumentLength(HookObjectArgument(arguments, 0));
    const int64_t replacement = HookTextArgumentLength(HookObjectArgument(arguments, 1));
    // An empty target matches before every character and at the end.
    if (target == 0) return HookAddCapped(length, HookMulCapped(length + 1, replacement));
    return HookAddCapped(
        length, HookMulCapped(length / target, std::max<int64_t>(replacement - target, 0)));
  }
  if (name == "replaceAll" || name == "replaceFirst") {
    // The pattern decides how often and what it matches: at most at every position, each match
    // replaced by the replacement with every group reference standing for the whole text.
    jobject replacement = HookObjectArgument(arguments, 1);
    int64_t per_match = HookTextArgumentLength(replacement);
    if (HookIsJavaString(replacement)) {
      per_match = HookAddCapped(
          per_match, HookMulCapped(HookCountChar(HookJavaStringChars(replacement), u'$'), length));
    }
    const int64_t matches = name == "replaceAll" ? length + 1 : 1;
    return HookAddCapped(length, HookMulCapped(matches, per_match));
  }
  if (name == "join" &&
      signature == "(Ljava/lang/CharSequence;[Ljava/lang/CharSequence;)Ljava/lang/String;") {
    jobject elements = HookObjectArgument(arguments, 1);
    if (elements == nullptr) return -1;
    JNIEnv* env = jni();
    const jsize count = env->GetArrayLength(static_cast<jarray>(elements));
    int64_t total = HookMulCapped(HookTextArgumentLength(HookObjectArgument(arguments, 0)),
                                  std::max(count - 1, 0));
    for (jsize i = 0; i < count && total <= HookElementLimit(); ++i) {
      JniLocalRef element(env->GetObjectArrayElement(static_cast<jobjectArray>(elements), i));
      total = HookAddCapped(total, HookTextArgumentLength(element.get()));
    }
    return total;
  }
  if (name == "join" &&
      signature ==
          "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;I)"
          "Ljava/lang/String;") {
    // (prefix, suffix, delimiter, elements, size): what the interpreted join over an Iterable
    // ends with.
    jobject elements = HookObjectArgument(arguments, 3);
    if (elements == nullptr) return -1;
    JNIEnv* env = jni();
    const int64_t count = std::min<int64_t>(
        std::max<int64_t>(HookIntArgument(arguments, 4), 0),
        env->GetArrayLength(static_cast<jarray>(elements)));
    int64_t total = HookAddCapped(HookTextArgumentLength(HookObjectArgument(arguments, 0)),
                                  HookTextArgumentLength(HookObjectArgument(arguments, 1)));
    total = HookAddCapped(total, HookMulCapped(HookTextArgumentLength(HookObjectArgument(
                                                   arguments, 2)),
                                               std::max<int64_t>(count - 1, 0)));
    for (int64_t i = 0; i < count && total <= HookElementLimit(); ++i) {
      JniLocalRef element(env->GetObjectArrayElement(static_cast<jobjectArray>(elements),
                                                     static_cast<jsize>(i)));
      total = HookAddCapped(total, HookTextArgumentLength(element.get()));
    }
    return total;
  }
  return -1;
}

}  // namespace

MethodCallResult ObjectClonePre(SafeMethodCaller* caller, jobject object, std::vector<JVariant>*) {
  if (object == nullptr || !IsArrayObjectSignature(GetObjectClassSignature(object)))
    return HookGoOn();
  const jsize length = jni()->GetArrayLength(static_cast<jarray>(object));
  if (length <= HookElementLimit()) return HookGoOn();
  return MethodCallResult::Error(FormatMessageModel{
      MethodNotSafeNewArrayTooLarge, {caller->GetCurrentMethodName(), std::to_string(length)}});
}

MethodCallResult SystemArraycopyPre(SafeMethodCaller* caller, jobject,
                                    std::vector<JVariant>* arguments) {
  jobject destination = nullptr;
  jint length = 0;
  if (arguments->size() != 5 || !(*arguments)[2].get(&destination) ||
      !(*arguments)[4].get(&length)) {
    return HookGoOn();
  }
  if (length > HookElementLimit()) {
    return MethodCallResult::Error(FormatMessageModel{
        MethodNotSafeCopyArrayTooLarge, {caller->GetCurrentMethodName(), std::to_string(length)}});
  }
  if (length > 0) {
    std::unique_ptr<FormatMessageModel> refusal = caller->IsArrayModifyAllowed(destination);
    if (refusal != nullptr) return MethodCallResult::Error(std::move(*refusal));
  }
  return HookGoOn();
}

MethodCallResult StringFormatPre(SafeMethodCaller* caller, jobject,
                                 std::vector<JVariant>* arguments) {
  // The pattern comes right before the varargs array: (pattern, args) or (locale, pattern, args).
  const jobject pattern =
      arguments->size() >= 2 ? HookObjectArgument(*arguments, arguments->size() - 2) : nullptr;
  return HookFormatChecks(caller, "java.lang.String.format", pattern, arguments);
}

MethodCallResult StringResultLengthPre(SafeMethodCaller* caller, jobject object,
                                       std::vector<JVariant>* arguments) {
  const ClassMetadataReader::Method* method = caller->hooked_method();
  if (method == nullptr) return HookGoOn();
  if (method->name == "transform") {
    return MethodCallResult::Error(
        FormatMessageModel{MethodNotSafe, {"java.lang.String.transform"}});
  }
  if (method->name == "formatted") {
    return HookFormatChecks(caller, "java.lang.String.formatted", object, arguments);
  }
  MethodCallResult text_arguments = HookCheckTextArguments("java.lang.String", *method, *arguments);
  if (text_arguments.type() != MethodCallResult::Type::Success) return text_arguments;
  const int64_t longest =
      HookLongestStringResult(method->name, method->signature, object, *arguments);
  return longest < 0 ? HookGoOn() : HookCheckTextLength(caller, longest);
}

MethodCallResult StringBuilderAppendPre(SafeMethodCaller* caller, jobject object,
                                        std::vector<JVariant>* arguments) {
  const ClassMetadataReader::Method* method = caller->hooked_method();
  if (method != nullptr) {
    MethodCallResult text_arguments =
        HookCheckTextArguments("java.lang.StringBuilder", *method, *arguments);
    if (text_arguments.type() != MethodCallResult::Type::Success) return text_arguments;
  }
  int64_t added = 0;
  if (method != nullptr &&
      (method->signature == "(Ljava/lang/CharSequence;II)Ljava/lang/StringBuilder;" ||
       method->signature == "([CII)Ljava/lang/StringBuilder;")) {
    // (text, start, end) and (chars, offset, count).
    const int64_t start = HookIntArgument(*arguments, 1);
    const int64_t end = HookIntArgument(*arguments, 2);
    added = method->signature[1] == '[' ? end : end - start;
  } else if (!arguments->empty()) {
    const JVariant& argument = arguments->front();
    jobject value = nullptr;
    if (argument.type() != JType::Object) {
      added = kHookPrimitiveTextMaxChars;
    } else if (argument.get(&value) && value != nullptr &&
               IsArrayObjectSignature(GetObjectClassSignature(value))) {
      added = jni()->GetArrayLength(static_cast<jarray>(value));
    } else {
      added = HookTextArgumentLength(value);
    }
  }
  return HookCheckTextLength(
      caller, HookAddCapped(HookTextArgumentLength(object), std::max<int64_t>(added, 0)));
}

int64_t LongestFormattedLength(const std::u16string& pattern, int64_t longest_argument) {
  int64_t total = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != u'%') {
      total = HookAddCapped(total, 1);
      ++i;
      continue;
    }
    const size_t start = i++;
    // %[argument_index$][flags][width][.precision][tT]conversion
    size_t after_index = i;
    if (HookReadFormatNumber(pattern, &after_index) >= 0 && after_index < pattern.size() &&
        pattern[after_index] == u'$') {
      i = after_index + 1;
    }
    while (i < pattern.size() && HookIsFormatFlag(pattern[i])) ++i;
    const int64_t width = std::max<int64_t>(HookReadFormatNumber(pattern, &i), 0);
    int64_t precision = 0;
    if (i < pattern.size() && pattern[i] == u'.') {
      ++i;
      precision = std::max<int64_t>(HookReadFormatNumber(pattern, &i), 0);
    }
    if (i < pattern.size() && (pattern[i] == u't' || pattern[i] == u'T')) ++i;
    if (i >= pattern.size() || (!HookIsAsciiLetter(pattern[i]) && pattern[i] != u'%')) {
      // Not a specifier (format throws for it): its characters count as they stand.
      total = HookAddCapped(total, static_cast<int64_t>(i - start));
      continue;
    }
    const char16_t conversion = pattern[i++];
    int64_t text = HookAddCapped(longest_argument, precision);
    if (conversion == u'%') text = 1;
    if (conversion == u'n') text = 2;  // the line separator
    total = HookAddCapped(total, std::max(width, text));
  }
  return total;
}

}  // namespace zuraradi::zuvo
