/*
 * Checks the nodes of the expression tree without going through the parser: how literals read
 * their text, how nodes print in the concise and the verbose form, when a dotted chain counts as a
 * type name, and that evaluators can be built. A literal is first given its text with ParseString
 * and only then printed or compiled. Larger trees are put together by hand from the inside out
 * with small helpers; children are passed to their parent as raw pointers and the tests hold just
 * the root in a unique_ptr.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression.h"

#include <jni.h>

#include <cmath>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "testing/locales.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// Uses a new stream for each print, so number formatting left over from one node cannot affect the
// next. The concise form resembles source text; the verbose form adds literal types, quotes around
// identifiers and parentheses that show the grouping.
std::string PrintedNode(JavaExpression* node, bool concise) {
  std::ostringstream os;
  node->Print(&os, concise);
  return os.str();
}

// The string literal of `text` printed: every unit that is not plain ASCII shows as \uXXXX, so
// the print spells the units the text unescapes to.
std::string UnescapedUnits(const std::string& text) {
  JavaStringLiteral literal;
  // A refused text ends the test here, so the print of a literal that was never filled cannot be
  // mistaken for a result.
  REQUIRE(literal.ParseString(text));
  return PrintedNode(&literal, true);
}

TEST_CASE("Integer literals: bases, suffixes and the ranges of int and long") {
  struct Case {
    std::string text;
    int base;
    bool accepted;
    std::string verbose;
  };
  // The caller names the base, yet the text keeps its prefix, as in "0x7fffffff" with 16 or "017"
  // with 8, which is 1 * 8 + 7 = 15. Every base has the same signed limits: 0x7fffffff is the
  // largest int, and 0x80000000 is refused unless an L makes it the long 2147483648. At most one
  // suffix letter is taken, in either case, and it prints as a capital L.
  const Case cases[] = {
      {"2147483647", 10, true, "<int>2147483647"},
      {"2147483648", 10, false, ""},
      {"2147483648L", 10, true, "<long>2147483648L"},
      {"0x7fffffff", 16, true, "<int>2147483647"},
      {"0x80000000", 16, false, ""},
      {"0xFFFFFFFF", 16, false, ""},
      {"0x80000000L", 16, true, "<long>2147483648L"},
      {"017", 8, true, "<int>15"},
      {"10l", 10, true, "<long>10L"},
      {"10L", 10, true, "<long>10L"},
      {"9223372036854775807L", 10, true, "<long>9223372036854775807L"},
      {"9223372036854775808L", 10, false, ""},
      {"0xFFFFFFFFFFFFFFFFL", 16, false, ""},
      {"12x", 10, false, ""},
      {"10LL", 10, false, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    JavaIntLiteral literal;
    EXPECT(literal.ParseString(c.text, c.base) == c.accepted);
    // Refused rows stop here; their `verbose` column is only a placeholder.
    if (!c.accepted) continue;
    EXPECT(PrintedNode(&literal, false) == c.verbose);
    const CompiledExpression compiled = literal.CreateEvaluator();
    REQUIRE(compiled.evaluator != nullptr);
    // The expected type is read off the expected print: rfind with position 0 matches only at the
    // very start, so a row beginning with "<long>" expects a long and any other an int. A new row
    // must keep that prefix.
    EXPECT(compiled.evaluator->GetStaticType().type ==
           (c.verbose.rfind("<long>", 0) == 0 ? JType::Long : JType::Int));
  }
}

TEST_CASE("Floating-point literals: suffixes, infinity and trailing characters") {
  struct Case {
    std::string text;
    bool accepted;
    std::string verbose;
    JType type;
  };
  // Without a suffix or with d the literal is a double, with f or F a float, and only the float
  // prints its suffix. Four hundred nines exceed the largest double, about 1.8e308, and are
  // accepted as infinity. 3.14159265 prints as 3.14159 because a stream shows six significant
  // digits by default. The Void of the refused rows is never compared.
  const Case cases[] = {
      {"1.5", true, "<double>1.5", JType::Double},
      {"1.5f", true, "<float>1.5F", JType::Float},
      {"1.5F", true, "<float>1.5F", JType::Float},
      {"1.5d", true, "<double>1.5", JType::Double},
      {std::string(400, '9') + ".0", true, "<double>inf", JType::Double},
      {"3.14159265", true, "<double>3.14159", JType::Double},
      {"1.5fx", false, "", JType::Void},
      {"1.5ff", false, "", JType::Void},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    JavaFloatLiteral literal;
    EXPECT(literal.ParseString(c.text) == c.accepted);
    if (!c.accepted) continue;
    EXPECT(PrintedNode(&literal, false) == c.verbose);
    EXPECT(literal.CreateEvaluator().evaluator->GetStaticType().type == c.type);
  }
}

// The value a literal evaluates to, in the bits of its type.
JVariant FloatLiteralValue(const std::string& text) {
  JavaFloatLiteral literal;
  REQUIRE(literal.ParseString(text));
  const CompiledExpression compiled = literal.CreateEvaluator();
  REQUIRE(compiled.evaluator != nullptr);
  // A literal reads nothing from the context, so a default one is enough.
  ErrorOr<JVariant> value = compiled.evaluator->Evaluate(EvaluationContext());
  REQUIRE(!value.is_error());
  return value.value();
}

TEST_CASE("Floating-point literals are Java's values under any locale, floats rounded once") {
  // 1 + 2^-24 and a little more: Java's float is 1 + 2^-23, the nearest above; rounded to a
  // double first, the text lands on the halfway point, which rounds to even, to 1.
  const std::string just_above_half = "1.00000005960464477539062501f";
  // The lambda runs once under each locale. Where the decimal separator is a comma, C's
  // locale-dependent conversions stop at the '.' and would read "0.1" as 0, which the comparisons
  // below would catch. The returned count tells whether such a locale was there to test with.
  const int comma_locales =
      ::testing::UnderEachLocale(::testing::kCAndCommaLocales, [&](auto locale) {
        CAPTURE(locale);
        jdouble d = 0;
        EXPECT(FloatLiteralValue("0.1").get(&d));
        EXPECT_EQ(d, 0.1);
        EXPECT(FloatLiteralValue("2.5d").get(&d));
        EXPECT_EQ(d, 2.5);
        jfloat f = 0;
        EXPECT(FloatLiteralValue("0.1f").get(&f));
        EXPECT_EQ(f, 0.1f);
        EXPECT(FloatLiteralValue(just_above_half).get(&f));
        // nextafter gives the float directly above 1, which is 1 + 2^-23. Rounding twice would
        // give exactly 1 and fail here.
        EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
      });
  if (comma_locales == 0) MESSAGE("no locale with a decimal comma installed: checked in C only");
}

TEST_CASE("Character literals hold exactly one unit") {
  struct Case {
    std::string text;
    bool accepted;
    std::string concise;
  };
  // What counts is the number of UTF-16 units after unescaping, not the number of bytes. "\101" is
  // octal 65, so 'A'; the two bytes C3 A9 decode to the single unit 00e9 and are accepted, while
  // "ab" has two units and the empty text none, so both are refused. A quote is printed as an
  // escape although it is ASCII.
  const Case cases[] = {
      {"a", true, "'a'"},
      {"\\n", true, "'\\u000a'"},
      {"\\u0041", true, "'A'"},
      {"\\101", true, "'A'"},
      {"\\'", true, "'\\u0027'"},
      {"ab", false, ""},
      {"", false, ""},
      {"\xC3\xA9", true, "'\\u00e9'"},
      {"\\477", false, ""},  // two units: \47 and 7
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    JavaCharLiteral literal;
    EXPECT(literal.ParseString(c.text) == c.accepted);
    if (!c.accepted) continue;
    EXPECT(PrintedNode(&literal, true) == c.concise);
    EXPECT(PrintedNode(&literal, false) == "<char>" + c.concise);
    EXPECT(literal.CreateEvaluator().evaluator->GetStaticType().type == JType::Char);
  }
}

// UTF-8 is decoded to UTF-16, so F0 9F 98 80 (U+1F600) becomes the surrogate pair d83d de00; the
// same pair encoded as two three-byte sequences gives the same units, and C0 80 gives a zero unit.
// A sequence that is cut short, overlong (E0 80 80) or above U+10FFFF (F4 90 80 80) is not an
// error: each of its bytes becomes a unit of its own.
TEST_CASE("String literal texts unescape to UTF-16 units") {
  struct Case {
    std::string text;
    std::string units;  // as the literal prints them, quotes included
  };
  // An octal escape ends before it could pass 255. "\377" is one unit, 255, but "\477" is \47, the
  // quote 0x27, followed by the digit 7, and "\777" is '?' (octal 77) and 7. "\1234" takes three
  // digits, 'S' (octal 123), and leaves the 4. An escape that is not recognised keeps its
  // backslash as a unit, 005c, and the characters after it stay as they are.
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"\\b\\t\\n\\f\\r\\\"\\'\\\\",
       "\"\\u0008\\u0009\\u000a\\u000c\\u000d\\u0022\\u0027\\u005c\""},
      // Octal escapes as the lexer delimits them: three digits only after 0-3.
      {"\\101\\0\\7", "\"A\\u0000\\u0007\""},
      {"\\377", "\"\\u00ff\""},
      {"\\477", "\"\\u00277\""},
      {"\\777", "\"?7\""},
      {"\\1234", "\"S4\""},
      {"\\u00e9\\u00E9", "\"\\u00e9\\u00e9\""},
      {"\\u00g1", "\"\\u005cu00g1\""},
      {"\\u12", "\"\\u005cu12\""},
      {"\\uu0041", "\"\\u005cuu0041\""},
      {"\\q", "\"\\u005cq\""},
      {"a\\", "\"a\\u005c\""},
      // Well-formed UTF-8 becomes UTF-16, with JNI's modified forms.
      {"\xC3\xA9", "\"\\u00e9\""},
      {"\xE2\x82\xAC", "\"\\u20ac\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xC0\x80", "\"\\u0000\""},
      {"\xED\xA0\xBD\xED\xB8\x80", "\"\\ud83d\\ude00\""},
      // Other bytes stay one unit each.
      {"\xC3", "\"\\u00c3\""},
      {"\xC3x", "\"\\u00c3x\""},
      {"\xE0\x80\x80", "\"\\u00e0\\u0080\\u0080\""},
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\xC1\xBF", "\"\\u00c1\\u00bf\""},
      {"\xFF", "\"\\u00ff\""},
      {"\xE2\x82", "\"\\u00e2\\u0082\""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    EXPECT(UnescapedUnits(c.text) == c.units);
  }
}

TEST_CASE("Printing a literal escape leaves the stream's number format alone") {
  JavaStringLiteral text;
  REQUIRE(text.ParseString("\"\\n"));
  JavaIntLiteral number;
  REQUIRE(number.ParseString("255", 10));
  std::ostringstream os;
  os << std::setw(0);
  // The string must print before the number, on the same stream. Its two units, a quote and a
  // newline, are written as hexadecimal escapes; if the hex setting stayed on, 255 would follow as
  // ff.
  text.Print(&os, true);
  number.Print(&os, true);
  EXPECT(os.str() == "\"\\u0022\\u000a\"255");
}

TEST_CASE("Boolean and null literals print and build their evaluators") {
  JavaBooleanLiteral yes(1);
  JavaBooleanLiteral no(0);
  JavaNullLiteral null;
  EXPECT(PrintedNode(&yes, false) == "true");
  EXPECT(PrintedNode(&no, true) == "false");
  EXPECT(PrintedNode(&null, false) == "null");
  EXPECT(yes.CreateEvaluator().evaluator->GetStaticType().type == JType::Boolean);
  const CompiledExpression compiled = null.CreateEvaluator();
  EXPECT(compiled.evaluator->GetStaticType().type == JType::Object);
  EXPECT(compiled.evaluator->GetStaticType().object_signature.empty());
  // The expected optional is engaged and holds a null reference. That differs from an empty
  // optional: the value of `null` is known statically, and it is null.
  EXPECT(compiled.evaluator->GetStaticValue() == std::optional<jobject>(nullptr));
}

// Reads base 10 only and ends the test if the text is refused. The new node is returned raw, to be
// handed to a parent node.
JavaExpression* Int(const char* text) {
  auto* literal = new JavaIntLiteral();
  REQUIRE(literal->ParseString(text, 10));
  return literal;
}

// The constructor takes just the member name, so the source is attached afterwards. Chains grow
// from the inside out: Member(Member(java, "lang"), "Integer") stands for java.lang.Integer.
JavaExpression* Member(JavaExpression* source, const char* member) {
  auto* selector = new JavaExpressionMemberSelector(member);
  selector->set_source(source);
  return selector;
}

// A null `source` makes an unqualified call such as g(). Null `arguments` is not the same as an
// empty MethodArguments: the first prints as g(NULL), the second as g().
JavaExpression* Call(JavaExpression* source, const char* method, MethodArguments* arguments) {
  auto* call = new MethodCallExpression(method, arguments);
  if (source != nullptr) call->set_source(source);
  return call;
}

TEST_CASE("Tree nodes print concisely and verbosely") {
  using B = BinaryJavaExpression::Type;
  struct Case {
    std::string name;
    std::unique_ptr<JavaExpression> node;
    std::string concise;
    std::string verbose;
  };
  auto index = [](JavaExpression* source, JavaExpression* at) {
    auto* selector = new JavaExpressionIndexSelector(at);
    selector->set_source(source);
    return selector;
  };
  // The concise form does not restore parentheses. The product of x + 1 and y prints as "x + 1 *
  // y", which would parse as a different tree, so grouping has to be read from the verbose form.
  // Arguments form a linked list in which each MethodArguments holds one expression and the rest,
  // with null at the end. A selector whose source was never set prints <NULL> in its place.
  Case cases[] = {
      {"parentheses leave no node",
       std::make_unique<BinaryJavaExpression>(
           B::Mul, new BinaryJavaExpression(B::Add, new JavaIdentifier("x"), Int("1")),
           new JavaIdentifier("y")),
       "x + 1 * y", "(('x' + <int>1) * 'y')"},
      {"every binary operator",
       std::make_unique<BinaryJavaExpression>(
           B::ShiftRightU,
           new BinaryJavaExpression(B::ConditionalOr, new JavaIdentifier("a"),
                                    new JavaIdentifier("b")),
           new BinaryJavaExpression(B::BitwiseXor, new JavaIdentifier("c"),
                                    new JavaIdentifier("d"))),
       "a || b >>> c ^ d", "(('a' || 'b') >>> ('c' ^ 'd'))"},
      {"conditional",
       std::make_unique<ConditionalJavaExpression>(new JavaIdentifier("c"), Int("1"),
                                                   new JavaNullLiteral()),
       "c ? 1 : null", "('c' ? <int>1 : null)"},
      {"unary",
       std::make_unique<UnaryJavaExpression>(
           UnaryJavaExpression::Type::LogicalComplement,
           new UnaryJavaExpression(UnaryJavaExpression::Type::Minus, new JavaIdentifier("x"))),
       "!-x", "!-'x'"},
      {"instanceof",
       std::make_unique<InstanceofBinaryJavaExpression>(new JavaIdentifier("o"), "java.util.List"),
       "o instanceof java.util.List", "('o' instanceof java.util.List)"},
      {"cast", std::make_unique<TypeCastJavaExpression>("int", new JavaIdentifier("x")), "(int) x",
       "cast<int>('x')"},
      {"index and member",
       std::unique_ptr<JavaExpression>(Member(index(new JavaIdentifier("a"), Int("2")), "length")),
       "a[2].length", "'a'[<int>2].length"},
      {"call with a source and arguments",
       std::unique_ptr<JavaExpression>(Call(
           new JavaIdentifier("s"), "f",
           new MethodArguments(Int("1"), new MethodArguments(new JavaIdentifier("b"), nullptr)))),
       "s.f(1, b)", "<call>( 's'.f(<int>1, 'b') )"},
      {"call without source or arguments",
       std::unique_ptr<JavaExpression>(Call(nullptr, "g", new MethodArguments())), "g()",
       "<call>( g() )"},
      {"call without an argument list",
       std::unique_ptr<JavaExpression>(Call(nullptr, "g", nullptr)), "g(NULL)",
       "<call>( g(NULL) )"},
      {"missing child", std::make_unique<JavaExpressionIndexSelector>(new JavaIdentifier("i")),
       "<NULL>[i]", "<NULL>['i']"},
  };
  // Taken by reference because the unique_ptr member makes a Case impossible to copy.
  for (Case& c : cases) {
    CAPTURE(c.name);
    EXPECT(PrintedNode(c.node.get(), true) == c.concise);
    EXPECT(PrintedNode(c.node.get(), false) == c.verbose);
  }
}

TEST_CASE("Dotted chains read as type names only over identifiers") {
  std::unique_ptr<JavaExpression> dotted(
      Member(Member(new JavaIdentifier("java"), "lang"), "Integer"));
  // The marker text shows whether a failed call wrote to its output. It is set again after the
  // successful call below, since `name` then holds java.lang.Integer.
  std::string name = "unchanged";
  EXPECT(dotted->TryGetTypeName(&name));
  EXPECT(name == "java.lang.Integer");

  // Here f().x ends in a plain member name, but its source is a call. The whole chain has to be
  // names, and a refusal must not leave a partial name behind. The index in a[0].b is refused in
  // the same way.
  std::unique_ptr<JavaExpression> over_call(Member(Call(nullptr, "f", new MethodArguments()), "x"));
  name = "unchanged";
  EXPECT_FALSE(over_call->TryGetTypeName(&name));
  EXPECT(name == "unchanged");

  auto* at = new JavaExpressionIndexSelector(Int("0"));
  at->set_source(new JavaIdentifier("a"));
  std::unique_ptr<JavaExpression> over_index(Member(at, "b"));
  EXPECT_FALSE(over_index->TryGetTypeName(&name));
  EXPECT(name == "unchanged");

  JavaStringLiteral literal;
  EXPECT_FALSE(literal.TryGetTypeName(&name));
  EXPECT(name == "unchanged");
}

TEST_CASE("Trees of every node kind build an evaluator tree") {
  using B = BinaryJavaExpression::Type;
  // In source form the tree is roughly a.b instanceof x.Y ? (long) -3 + a.c.size() : f(arr[1], s),
  // with a string literal that was given no text in the place of s. Every child is built in place
  // and goes straight to its parent.
  std::unique_ptr<JavaExpression> tree = std::make_unique<ConditionalJavaExpression>(
      new InstanceofBinaryJavaExpression(Member(new JavaIdentifier("a"), "b"), "x.Y"),
      new BinaryJavaExpression(
          B::Add,
          new TypeCastJavaExpression(
              "long", new UnaryJavaExpression(UnaryJavaExpression::Type::Minus, Int("3"))),
          Call(Member(new JavaIdentifier("a"), "c"), "size", new MethodArguments())),
      Call(nullptr, "f",
           new MethodArguments(
               [] {
                 // The lambda is called on the spot. It allows set_source, a separate statement,
                 // to run in the middle of the nested constructor arguments.
                 auto* at = new JavaExpressionIndexSelector(Int("1"));
                 at->set_source(new JavaIdentifier("arr"));
                 return at;
               }(),
               new MethodArguments(new JavaStringLiteral(), nullptr))));
  // Names such as a, arr and x.Y belong to nothing real here, so building the evaluators must
  // succeed without resolving them. Nothing is evaluated.
  const CompiledExpression compiled = tree->CreateEvaluator();
  EXPECT(compiled.evaluator != nullptr);
  EXPECT(compiled.expression.empty());
}

}  // namespace
}  // namespace zuraradi::zuvo
