/*
 * Tests ValueFormatter against a live JVM: the text, type and status it gives for a captured
 * variable, the size it assigns, and whether it counts the variable as a value or a reference.
 * Small helpers build Java strings from UTF-16 units, wrap them in NamedJVariant and collect the
 * three results of Format in one ShownValue. Fixed tables cover the edge cases, and a seeded
 * random test compares the formatted text with the bytes Java itself produces. Variables only
 * borrow their Java references, so the JniLocalRef behind each one has to stay in scope until the
 * formatter has been called.
 */
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

#include <jni.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using Utf16 = std::u16string;

JniLocalRef NewJavaString(const Utf16& units) {
  // The length is passed explicitly, so U+0000 and lone surrogates reach Java unchanged.
  // NewStringUTF could not do this, as it takes zero-terminated modified UTF-8.
  JniLocalRef string(jni()->NewString(reinterpret_cast<const jchar*>(units.data()),
                                      static_cast<jsize>(units.size())));
  // NewString returns null when it fails, for example when memory runs out.
  REQUIRE(string != nullptr);
  return string;
}

// A captured string variable borrowing `string` (null for a null string).
NamedJVariant StringVariable(const std::string& name, jobject string) {
  NamedJVariant variable;
  variable.name = name;
  // The variable does not keep the string alive; the caller's JniLocalRef must outlive it. A null
  // string becomes a null variant but is still marked as a String below.
  variable.value = string == nullptr ? JVariant::Null() : JVariant::BorrowedRef(string);
  variable.well_known_jclass = WellKnownJClass::String;
  return variable;
}

// Only the value is set; the name, status and well-known class keep their defaults. For that
// reason the tests also use it for plain object references, null and void.
NamedJVariant PrimitiveVariable(JVariant value) {
  NamedJVariant variable;
  variable.value = std::move(value);
  return variable;
}

// For text longer than one character, such as the six characters of an escaped U+0000, where the
// fill constructor of std::string does not help. Zero times gives an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

Utf16 RepeatUnits(const Utf16& units, int times) {
  Utf16 out;
  for (int i = 0; i < times; ++i) out += units;
  return out;
}

// What one Format call produced. A null status means that there was nothing to report, as for a
// string shown in full.
struct ShownValue {
  std::string text;
  std::string type;
  std::unique_ptr<StatusMessageModel> status;
};

// The limit counts UTF-16 units of the Java string, not bytes or characters of the output.
ShownValue Show(const NamedJVariant& variable, bool quote, int32_t limit) {
  ShownValue shown;
  shown.status = ValueFormatter::Format(variable, {quote, limit}, &shown.text, &shown.type);
  return shown;
}

TEST_CASE("Strings are cut at the limit with their length as a status, and shown in UTF-8 (JVM)") {
  testing::ScopedLocalFrame frame;
  const Utf16 emoji = u"\U0001F600";  // a surrogate pair
  // One string and what it should look like. The status length is that of the whole string in
  // UTF-16 units, so 200 emoji count as 400, however few are shown.
  struct Case {
    const char* name;
    Utf16 value;
    bool quote;
    int32_t limit;
    std::string text;
    const char* status_format;  // null: no status
    std::string status_length;
  };
  // A cut happens only when the length exceeds the limit: 256 units at 256 stay whole, 257 do not.
  // The limit also picks the message, the local one at 255 and 256, the expression one at 2048. An
  // escaped U+0000 counts as one unit although it prints six characters. The explicit 3 in the
  // first U+0000 case is needed because a string built from a bare pointer would end at the zero.
  const std::vector<Case> cases = {
      {"300 characters at 256", Utf16(300, u'x'), true, 256,
       "\"" + std::string(256, 'x') + " ...\"", FormatTrimmedLocalString, "300"},
      {"300 characters at 2048", Utf16(300, u'x'), true, 2048, "\"" + std::string(300, 'x') + "\"",
       nullptr, ""},
      {"exactly the limit", Utf16(256, u'y'), true, 256, "\"" + std::string(256, 'y') + "\"",
       nullptr, ""},
      {"one past the expression limit", Utf16(2049, u'z'), true, 2048,
       "\"" + std::string(2048, 'z') + " ...\"", FormatTrimmedExpressionString, "2049"},
      {"one past without quotes", Utf16(257, u'w'), false, 256, std::string(256, 'w') + " ...",
       FormatTrimmedLocalString, "257"},
      {"without quotes", u"plain", false, 256, "plain", nullptr, ""},
      {"empty", u"", true, 256, "\"\"", nullptr, ""},
      {"U+0000", Utf16(u"a\0b", 3), true, 256, "\"a\\u0000b\"", nullptr, ""},
      {"U+0000 only, past the limit", Utf16(300, u'\0'), false, 256,
       Repeat("\\u0000", 256) + " ...", FormatTrimmedLocalString, "300"},
      {"two- and three-byte characters", u"\u00e9\u20ac", true, 256, "\"\xc3\xa9\xe2\x82\xac\"",
       nullptr, ""},
      {"a surrogate pair", u"x" + emoji + u"y", true, 256, "\"x\xf0\x9f\x98\x80y\"", nullptr, ""},
      // The cut moves before the pair: no half of it is shown.
      {"a pair cut between its halves", Utf16(255, u'a') + emoji, true, 256,
       "\"" + std::string(255, 'a') + " ...\"", FormatTrimmedLocalString, "257"},
      {"pairs only, cut between the halves of one", RepeatUnits(emoji, 200), false, 255,
       Repeat("\xf0\x9f\x98\x80", 127) + " ...", FormatTrimmedLocalString, "400"},
      {"a lone high surrogate", Utf16(u"\xD800x"), true, 256, "\"\xef\xbf\xbdx\"", nullptr, ""},
      {"a lone low surrogate at the end", Utf16(u"x\xDC00"), true, 256, "\"x\xef\xbf\xbd\"",
       nullptr, ""},
      {"the halves of a pair in the wrong order", Utf16(u"\xDE00\xD83D"), false, 256,
       "\xef\xbf\xbd\xef\xbf\xbd", nullptr, ""},
      {"pairs only, past the limit", RepeatUnits(emoji, 200), false, 256,
       Repeat("\xf0\x9f\x98\x80", 128) + " ...", FormatTrimmedLocalString, "400"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    JniLocalRef string = NewJavaString(c.value);
    const ShownValue shown = Show(StringVariable("s", string.get()), c.quote, c.limit);
    EXPECT_EQ(shown.text, c.text);
    EXPECT_EQ(shown.type, "String");
    if (c.status_format == nullptr) {
      EXPECT(shown.status == nullptr);
      continue;
    }
    // Checked before the status is dereferenced below.
    REQUIRE(shown.status != nullptr);
    EXPECT_FALSE(shown.status->is_error);
    EXPECT(shown.status->refers_to == StatusMessageModel::Reference::kVariableValue);
    EXPECT_EQ(shown.status->description.format, c.status_format);
    EXPECT(shown.status->description.parameters == std::vector<std::string>{c.status_length});
  }
}

TEST_CASE("Values other than strings show their variant text and primitive type name (JVM)") {
  testing::ScopedLocalFrame frame;
  // AllocObject runs no constructor, which is enough here because only the reference matters.
  JniLocalRef object(jni()->AllocObject(jni()->FindClass("java/lang/Object")));
  REQUIRE(object != nullptr);
  struct Case {
    const char* name;
    NamedJVariant variable;
    std::string text;
    std::string type;
  };
  NamedJVariant other_object = PrimitiveVariable(JVariant::BorrowedRef(object.get()));
  // Filled with push_back, which can move each case in; a braced list would copy every
  // NamedJVariant.
  std::vector<Case> cases;
  // A null string shows the bare word null, without quotes even though they are asked for, and has
  // no type name.
  cases.push_back({"null String", StringVariable("s", nullptr), "null", ""});
  cases.push_back({"int", PrimitiveVariable(JVariant::Int(5)), "5", "int"});
  // A char is shown as its numeric code, so 'A' gives 65 and only the type tells it from an int.
  cases.push_back({"char", PrimitiveVariable(JVariant::Char('A')), "65", "char"});
  cases.push_back({"boolean", PrimitiveVariable(JVariant::Boolean(true)), "true", "boolean"});
  cases.push_back({"byte", PrimitiveVariable(JVariant::Byte(-3)), "-3", "byte"});
  cases.push_back({"short", PrimitiveVariable(JVariant::Short(-300)), "-300", "short"});
  cases.push_back(
      {"long", PrimitiveVariable(JVariant::Long(-5000000000LL)), "-5000000000", "long"});
  // Floats show six significant digits and doubles ten, with trailing zeros dropped:
  // 123456.7890123456 rounds to 123456.7890 and prints as 123456.789.
  cases.push_back({"float", PrimitiveVariable(JVariant::Float(1.0f / 3)), "0.333333", "float"});
  cases.push_back(
      {"float exponent", PrimitiveVariable(JVariant::Float(1.5e20f)), "1.5e+20", "float"});
  cases.push_back(
      {"double", PrimitiveVariable(JVariant::Double(1.0 / 3)), "0.3333333333", "double"});
  cases.push_back({"double precision", PrimitiveVariable(JVariant::Double(123456.7890123456)),
                   "123456.789", "double"});
  // A default-constructed JVariant holds no value and stands for void.
  cases.push_back({"void", PrimitiveVariable(JVariant()), "<void>", "void"});
  cases.push_back({"null object", PrimitiveVariable(JVariant::Null()), "null", ""});
  cases.push_back({"other object", std::move(other_object), "<Object>", ""});
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const ShownValue shown = Show(c.variable, true, 256);
    EXPECT_EQ(shown.text, c.text);
    EXPECT_EQ(shown.type, c.type);
    EXPECT(shown.status == nullptr);
  }
  // The type may be left out.
  std::string text;
  EXPECT(ValueFormatter::Format(PrimitiveVariable(JVariant::Int(5)), {}, &text, nullptr) ==
         nullptr);
  EXPECT_EQ(text, "5");
}

TEST_CASE("Values weigh their name, their status texts or 8, 4 or their first 256 units (JVM)") {
  testing::ScopedLocalFrame frame;
  JniLocalRef long_string = NewJavaString(Utf16(1000, u'q'));
  JniLocalRef short_string = NewJavaString(u"ten chars!");
  JniLocalRef object(jni()->AllocObject(jni()->FindClass("java/lang/Object")));
  // The value is left unset: with an error status, only the name and the message count, here 1 +
  // 24.
  NamedJVariant failed;
  failed.name = "e";
  failed.status.is_error = true;
  failed.status.description.format = "Null pointer dereference";
  NamedJVariant noted = StringVariable("v", long_string.get());
  // A status need not be an error to replace the value in the sum. The 1000-character string adds
  // nothing: 1 for the name, 3 for the format and 2 for the parameter make 6.
  noted.status.description = {"a$0", {"xy"}};
  NamedJVariant named_object = PrimitiveVariable(JVariant::BorrowedRef(object.get()));
  named_object.name = "obj";

  // Holds pointers, so the variables must be named objects that outlive the table; a pointer to a
  // temporary would dangle.
  struct Case {
    const char* name;
    const NamedJVariant* variable;
    int32_t weight;
  };
  NamedJVariant unnamed_long = PrimitiveVariable(JVariant::Long(1));
  NamedJVariant s = StringVariable("s", long_string.get());
  NamedJVariant short_one = StringVariable("", short_string.get());
  NamedJVariant null_string = StringVariable("n", nullptr);
  // Each weight is written as name length plus value. A string counts at most 256 units and a
  // fixed 2 on top, so 1000 characters named s weigh 1 + 256 + 2 = 259, while a null string counts
  // just 4.
  const Case cases[] = {
      {"unnamed long", &unnamed_long, 8},        {"1000-character string named s", &s, 1 + 256 + 2},
      {"error status named e", &failed, 1 + 24}, {"status with a parameter", &noted, 1 + 3 + 2},
      {"short string", &short_one, 10 + 2},      {"null string", &null_string, 1 + 4},
      {"other object", &named_object, 3 + 8},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(ValueFormatter::GetTotalDataSize(*c.variable), c.weight);
  }
}

TEST_CASE("Errors, primitives, strings and nulls are values; other objects are references (JVM)") {
  testing::ScopedLocalFrame frame;
  JniLocalRef object(jni()->AllocObject(jni()->FindClass("java/lang/Object")));
  JniLocalRef string = NewJavaString(u"s");
  NamedJVariant reference = PrimitiveVariable(JVariant::BorrowedRef(object.get()));
  // The same object as above, but the error flag alone turns it into a value, since the message is
  // shown in place of the object.
  NamedJVariant failed_reference = PrimitiveVariable(JVariant::BorrowedRef(object.get()));
  failed_reference.status.is_error = true;
  // Status text without the error flag leaves it a reference, unlike in GetTotalDataSize, where
  // such text does replace the value.
  NamedJVariant noted_reference = PrimitiveVariable(JVariant::BorrowedRef(object.get()));
  noted_reference.status.description.format = "a note, not an error";
  // The object is a plain Object merely marked as an array: a well-known class does not by itself
  // make a value.
  NamedJVariant array = PrimitiveVariable(JVariant::BorrowedRef(object.get()));
  array.well_known_jclass = WellKnownJClass::Array;

  EXPECT_FALSE(ValueFormatter::IsValue(reference));
  EXPECT_FALSE(ValueFormatter::IsValue(noted_reference));
  EXPECT_FALSE(ValueFormatter::IsValue(array));
  EXPECT(ValueFormatter::IsValue(failed_reference));
  EXPECT(ValueFormatter::IsValue(StringVariable("s", string.get())));
  EXPECT(ValueFormatter::IsValue(StringVariable("s", nullptr)));
  EXPECT(ValueFormatter::IsValue(PrimitiveVariable(JVariant::Null())));
  EXPECT(ValueFormatter::IsValue(PrimitiveVariable(JVariant::Int(1))));
  EXPECT(ValueFormatter::IsValue(PrimitiveVariable(JVariant())));

  EXPECT(ValueFormatter::IsImmutableValueObject(WellKnownJClass::String));
  EXPECT_FALSE(ValueFormatter::IsImmutableValueObject(WellKnownJClass::Array));
  EXPECT_FALSE(ValueFormatter::IsImmutableValueObject(WellKnownJClass::Unknown));
}

// A random string of whole characters: ASCII, U+0000, two- and three-byte characters and
// supplementary characters (surrogate pairs).
Utf16 RandomFormatterString(std::mt19937& random) {
  // Counts characters, not units. With surrogate pairs a string can reach 800 units, which is
  // still below the 2048 limit, so that limit never cuts here.
  std::uniform_int_distribution<int> length_of(0, 400);
  std::uniform_int_distribution<int> kind_of(0, 9);
  Utf16 units;
  const int length = length_of(random);
  for (int i = 0; i < length; ++i) {
    const int kind = kind_of(random);
    uint32_t code_point = 0;
    // Out of ten kinds, four are ASCII, one each is U+0000, two-byte and three-byte, and three are
    // supplementary, so pairs are frequent enough to be cut.
    if (kind <= 3) {
      code_point = std::uniform_int_distribution<uint32_t>(0x01, 0x7F)(random);
    } else if (kind == 4) {
      code_point = 0;
    } else if (kind == 5) {
      code_point = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(random);
    } else if (kind == 6) {
      // The range is short by the 0x800 surrogates, and the next line shifts its upper part past
      // them: 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF.
      code_point = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF - 0x800)(random);
      if (code_point >= 0xD800) code_point += 0x800;  // skip the surrogates
    } else {
      code_point = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(random);
    }
    if (code_point < 0x10000) {
      units.push_back(static_cast<char16_t>(code_point));
    } else {
      // The offset from 0x10000 is split into two halves of ten bits. For U+1F600 it is 0xF600,
      // which gives 0xD83D and 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
    }
  }
  return units;
}

// Checking the high half is enough to spot a cut pair: the random strings hold whole pairs, so a
// prefix ending in a high half has lost its low one.
bool IsHighSurrogateUnit(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The UTF-8 bytes that Java's String.getBytes gives for `units`.
std::string JavaUtf8Bytes(const Utf16& units) {
  // Goes through getBytes because the JNI UTF functions use modified UTF-8, which writes U+0000 as
  // two bytes and a supplementary character as six.
  JNIEnv* env = jni();
  JniLocalRef string = NewJavaString(units);
  JniLocalRef string_class(env->GetObjectClass(string.get()));
  jmethodID get_bytes = env->GetMethodID(static_cast<jclass>(string_class.get()), "getBytes",
                                         "(Ljava/lang/String;)[B");
  REQUIRE(get_bytes != nullptr);
  JniLocalRef charset = JniToJavaString("UTF-8");
  JniLocalRef bytes(env->CallObjectMethod(string.get(), get_bytes, charset.get()));
  // An exception in getBytes leaves no usable array, so this comes before the bytes are read.
  REQUIRE_FALSE(env->ExceptionCheck());
  return JniToNativeBlob(bytes.get());
}

TEST_CASE("Random strings show the UTF-8 bytes that Java gives for the same prefix (JVM)") {
  testing::ScopedLocalFrame frame;
  // The fixed seed makes a failing case repeatable with the same standard library; the
  // distributions may give other numbers with another one.
  std::mt19937 random(20261216);
  constexpr int kFormatterDifferentialCases = 300;
  // These count how often the rare paths were taken, so that the test fails if the random strings
  // stop reaching them.
  int cut_pairs = 0;
  int escapes = 0;
  for (int i = 0; i < kFormatterDifferentialCases; ++i) {
    testing::ScopedLocalFrame case_frame(16);
    const Utf16 units = RandomFormatterString(random);
    const auto length = static_cast<int32_t>(units.size());
    // Fixed limits, a random one, and every third case a limit that cuts a pair if there is one.
    int32_t limit = i % 3 == 0 ? 256 : i % 3 == 1 ? 2048 : 0;
    if (limit == 0) {
      // The loop looks for the first pair from about half the drawn limit on and moves the limit
      // between its halves. With 300 drawn and a pair at units 160 and 161, the limit becomes 161.
      // Without such a pair the drawn limit stays.
      limit = std::uniform_int_distribution<int32_t>(0, 450)(random);
      for (int32_t u = 0; u < length; ++u) {
        if (IsHighSurrogateUnit(units[static_cast<size_t>(u)]) && u + 1 >= limit / 2) {
          limit = u + 1;
          break;
        }
      }
    }
    // Alternates by two while the limits alternate by three, so every kind of limit meets both
    // quote settings within six cases.
    const bool quote = (i & 1) != 0;
    CAPTURE(i);
    CAPTURE(limit);

    const int32_t shown_units = std::min(length, limit);
    const bool cut = limit < length;
    Utf16 prefix = units.substr(0, static_cast<size_t>(shown_units));
    // A cut between the halves of a pair leaves the pair out whole.
    const bool cut_pair = !prefix.empty() && IsHighSurrogateUnit(prefix.back());
    // The half must go before Java encodes the prefix, as getBytes would turn it into a question
    // mark.
    if (cut_pair) {
      prefix.pop_back();
      ++cut_pairs;
    }
    std::string expected = quote ? "\"" : "";
    // In UTF-8 a zero byte occurs only as U+0000 itself, so replacing single bytes cannot damage
    // another character.
    for (char byte : JavaUtf8Bytes(prefix)) {
      if (byte == '\0') {
        expected += "\\u0000";
        ++escapes;
      } else {
        expected += byte;
      }
    }
    // The opening quote was added above; the closing one is part of the quoted suffixes.
    expected += cut ? (quote ? kTruncatedStringSuffix : kTruncatedStringSuffixNoQuotes)
                    : (quote ? kNormalStringSuffix : kNormalStringSuffixNoQuotes);

    JniLocalRef string = NewJavaString(units);
    const ShownValue shown = Show(StringVariable("r", string.get()), quote, limit);
    EXPECT_EQ(shown.text, expected);
    // Depends on the original length and limit, not on the prefix after a pair was dropped.
    EXPECT_EQ(shown.status != nullptr, cut);
  }
  // The cases reached what they are for.
  EXPECT_GT(cut_pairs, 10);
  EXPECT_GT(escapes, 100);
}

}  // namespace
}  // namespace zuraradi::zuvo
