/*
 * Drives CompileExpression with Java expression texts and checks what comes back: the static type,
 * the evaluated value, the message for the user and the log records. Apart from the last case, the
 * texts compile against a fake ReadersFactory whose answers are fixed, so an outcome depends on
 * the text alone. A text passes through the length limit, the parser, the walk over the syntax
 * tree and the evaluators' own compile, and the failure tables hold texts stopped at each of these
 * stages. Evaluation follows only once an evaluator has been returned. The last case takes its
 * factory and context from a FrameProbe instead.
 */
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"

namespace zuraradi::zuvo {
namespace {

// A factory that knows one int local "n" (reading it gives 7), no field and one class, com.x.Y,
// which is not loaded; it records the static fields asked for.
class OneLocalReadersFactory : public ReadersFactory {
 public:
  // Holds nothing but constants, so Clone can build a new reader instead of copying this one.
  class SevenReader : public LocalVariableReader {
   public:
    std::unique_ptr<LocalVariableReader> Clone() const override {
      return std::make_unique<SevenReader>();
    }
    bool IsArgument() const override { return true; }
    const std::string& GetName() const override { return name_; }
    const JSignature& GetStaticType() const override { return type_; }
    bool IsDefinedAtLocation(jlocation) const override { return true; }
    // Ignores the evaluation context, which is why the tests can evaluate with an empty
    // EvaluationContext{}. It cannot fail, so the message is left alone.
    bool ReadValue(const EvaluationContext&, JVariant* result, FormatMessageModel*) const override {
      *result = JVariant::Int(7);
      return true;
    }

   private:
    const std::string name_ = "n";
    const JSignature type_{JType::Int, ""};
  };

  std::string GetEvaluationPointClassName() override { return "com.x.Point"; }
  // Returns null for each name; only the message tells the two outcomes apart. com.x.Y counts as a
  // class that exists but is not loaded, and gives its name and its signature as $0 and $1;
  // another name is simply unknown.
  jclass FindClassByName(const std::string& class_name, FormatMessageModel* error) override {
    if (class_name == "com.x.Y") {
      *error = FormatMessageModel{ClassNotLoaded, {class_name, "Lcom/x/Y;"}};
    } else {
      *error = FormatMessageModel{InvalidIdentifier, {class_name}};
    }
    return nullptr;
  }
  bool IsAssignable(const std::string&, const std::string&) override { return false; }
  // A miss returns null and leaves the message unset, so the error shown for an unknown name such
  // as "m" has to come from another step of the compile.
  std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(const std::string& name,
                                                                 FormatMessageModel*) override {
    if (name == "n") return std::make_unique<SevenReader>();
    return nullptr;
  }
  // Null stands for a frame without a 'this'.
  std::unique_ptr<LocalVariableReader> CreateLocalInstanceReader() override { return nullptr; }
  // The parameters go field first, class second, the order in which $0 and $1 stand in "Instance
  // field $0 not found in class $1".
  std::unique_ptr<InstanceFieldReader> CreateInstanceFieldReader(
      const std::string& class_signature, const std::string& field_name,
      FormatMessageModel* error) override {
    *error = FormatMessageModel{InstanceFieldNotFound, {field_name, class_signature}};
    return nullptr;
  }
  // The overload for a name without a class does not record the request; only the one that takes a
  // class name adds to static_fields.
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& field_name,
                                                             FormatMessageModel* error) override {
    *error = FormatMessageModel{InvalidIdentifier, {field_name}};
    return nullptr;
  }
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                             const std::string& field_name,
                                                             FormatMessageModel* error) override {
    // Recorded before the lookup, so requests that fail are kept too. The space marks where the
    // dotted name was split: "com.x Y" is field Y of class com.x.
    static_fields.push_back(class_name + " " + field_name);
    // Called for its message alone, since the class it returns is null anyway. For com.x.Y this
    // leaves "not loaded yet", the error expected for "com.x.Y.z == 1".
    FindClassByName(class_name, error);
    return nullptr;
  }
  // With an empty list, an unqualified call such as f() ends as undefined for com.x.Point, the
  // class named by GetEvaluationPointClassName.
  std::vector<ClassMetadataReader::Method> FindLocalInstanceMethods(const std::string&) override {
    return {};
  }
  bool FindInstanceMethods(const std::string&, const std::string&,
                           std::vector<ClassMetadataReader::Method>*,
                           FormatMessageModel*) override {
    return false;
  }
  std::vector<ClassMetadataReader::Method> FindStaticMethods(const std::string&) override {
    return {};
  }
  bool FindStaticMethods(const std::string&, const std::string&,
                         std::vector<ClassMetadataReader::Method>*, FormatMessageModel*) override {
    return false;
  }
  std::unique_ptr<ArrayReader> CreateArrayReader(const JSignature&) override { return nullptr; }

  // Grows over the factory's whole life, across compiles, so a test that compares it exactly must
  // count each text compiled with the same factory.
  std::vector<std::string> static_fields;
};

// An expected value often fits only one reading of the text, so the table also fixes precedence,
// associativity and integer width. No text here has a side effect or needs a method call.
TEST_CASE(
    "CompileExpression types and evaluates literals, locals, casts, negation and one operator") {
  struct Case {
    std::string text;
    JType type;
    std::string value;  // ToString(false) of the evaluated value
  };
  // Worked values, with n = 7. "n == 1 == true" groups from the left: false == true is false. In
  // "~n & 0xff ^ 017" the & binds tighter: -8 & 255 is 248, and 248 ^ 15 is 247. In the >>> case
  // the subtraction comes first and gives the smallest long, whose top bit shifted down by 63 is
  // 1. (byte) 307 wraps to 307 - 256 = 51, and (byte) 200 to -56 before it widens to long. (int)
  // drops the fraction towards zero, so -2.5 gives -2. The smallest int is written as a
  // subtraction because "-2147483648" does not compile.
  const Case cases[] = {
      {"42", JType::Int, "<int>42"},
      {"-2147483647 - 1", JType::Int, "<int>-2147483648"},
      {"n * 2 % 5", JType::Int, "<int>4"},
      {"n == 1 == true", JType::Boolean, "<boolean>false"},
      {"n > 3 ? n << 2 : -n", JType::Int, "<int>28"},
      {"~n & 0xff ^ 017", JType::Int, "<int>247"},
      {"!(n >= 7) || n != 7 && true", JType::Boolean, "<boolean>false"},
      {"'a' + 1", JType::Int, "<int>98"},
      {"'\xC3\xA9' + 0", JType::Int, "<int>233"},       // é, two bytes of UTF-8
      {"'\xE6\x97\xA5' == 26085", JType::Boolean, "<boolean>true"},  // 日, three bytes
      {"-9223372036854775807L - 1L >>> 63", JType::Long, "<long>1"},
      {"true", JType::Boolean, "<boolean>true"},
      {"false", JType::Boolean, "<boolean>false"},
      {"n", JType::Int, "<int>7"},
      {"n + 1", JType::Int, "<int>8"},
      {"n == 7", JType::Boolean, "<boolean>true"},
      {"n != 7", JType::Boolean, "<boolean>false"},
      {"n < 7", JType::Boolean, "<boolean>false"},
      {"n <= 7", JType::Boolean, "<boolean>true"},
      {"8 > n", JType::Boolean, "<boolean>true"},
      {"n >= -1", JType::Boolean, "<boolean>true"},
      {"n - 10", JType::Int, "<int>-3"},
      {"(n)", JType::Int, "<int>7"},
      {"(-n)", JType::Int, "<int>-7"},
      {"-(n + 1)", JType::Int, "<int>-8"},
      {"2.5", JType::Double, "<double>2.5"},
      {"-0.25f", JType::Float, "<float>-0.25"},
      {"(long) n", JType::Long, "<long>7"},
      {"(byte) (n + 300)", JType::Byte, "<byte>51"},
      {"(int) (-2.5)", JType::Int, "<int>-2"},
      {"(long) (byte) 200", JType::Long, "<long>-56"},
      {"(boolean) true", JType::Boolean, "<boolean>true"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    OneLocalReadersFactory factory;
    CompiledExpression compiled = CompileExpression(c.text, &factory);
    // Must be a REQUIRE: the lines below dereference the evaluator.
    REQUIRE(compiled.evaluator != nullptr);
    EXPECT_EQ(compiled.expression, c.text);
    EXPECT(compiled.error_message.format.empty());
    EXPECT_EQ(compiled.evaluator->GetStaticType().type, c.type);
    ErrorOr<JVariant> value = compiled.evaluator->Evaluate(EvaluationContext{});
    REQUIRE_FALSE(value.is_error());
    EXPECT_EQ(value.value().ToString(false), c.value);
  }
  // null stays out of the table because only its static type is checked here, not a value.
  OneLocalReadersFactory factory;
  CompiledExpression null_literal = CompileExpression("null", &factory);
  REQUIRE(null_literal.evaluator != nullptr);
  EXPECT_EQ(null_literal.evaluator->GetStaticType().type, JType::Object);
}

// Knows the locals "l\xC3\xB6kal" and U+1D4AE as JVMTI names them, in modified UTF-8, each
// reading 7.
class NonAsciiLocalsFactory : public OneLocalReadersFactory {
 public:
  // Replaces the inherited lookup, so "n" is not a local of this frame.
  std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(const std::string& name,
                                                                 FormatMessageModel*) override {
    asked.push_back(name);
    // Modified UTF-8 writes a character above U+FFFF as its two UTF-16 surrogates, three bytes
    // each: U+1D4AE is D835 DCAE, hence ED A0 B5 ED B2 AE. The ö lies below that range and has the
    // same two bytes in both forms.
    if (name == "l\xC3\xB6kal" || name == "\xED\xA0\xB5\xED\xB2\xAE") {
      return std::make_unique<SevenReader>();
    }
    return nullptr;
  }
  std::vector<std::string> asked;
};

TEST_CASE("CompileExpression finds locals named with non-ASCII letters, given in UTF-8") {
  NonAsciiLocalsFactory factory;
  // The text holds U+1D4AE in its four-byte UTF-8 form, while the factory matches only the
  // six-byte one. The product 7 * 7 = 49 therefore needs the name converted before the lookup, and
  // both locals found.
  CompiledExpression compiled = CompileExpression("l\xC3\xB6kal * \xF0\x9D\x92\xAE", &factory);
  REQUIRE(compiled.evaluator != nullptr);
  ErrorOr<JVariant> value = compiled.evaluator->Evaluate(EvaluationContext{});
  REQUIRE_FALSE(value.is_error());
  EXPECT_EQ(value.value().ToString(false), "<int>49");
  // U+1D4CE, which the frame has not: named in the JVM's form, as the update's text converts it.
  CompiledExpression missing = CompileExpression("\xF0\x9D\x93\x8E + 1", &factory);
  EXPECT(missing.evaluator == nullptr);
  EXPECT_EQ(missing.error_message.format, "Identifier $0 not found");
  EXPECT(missing.error_message.parameters ==
         std::vector<std::string>{"\xED\xA0\xB5\xED\xB3\x8E"});
}

// Each text must give no evaluator, an exact message format and exact parameters. The format is
// compared with its $0 and $1 still in place; the parameters are compared apart from it.
TEST_CASE("CompileExpression reports why a text does not compile") {
  struct Case {
    std::string text;
    std::string format;
    std::vector<std::string> parameters;
  };
  // The first text is one byte over the limit. A minus sign is not part of a literal, so
  // "-2147483648" fails on 2147483648, one more than an int holds, and 0x1FFFFFFFF needs 33 bits.
  // "(long)" with nothing after it is no cast but a name in parentheses, hence an unknown
  // identifier. For "a.b.c" the message names the whole dotted text, whereas "com.x.Y.z" reports
  // the class that is not loaded, which tells the user more.
  const Case cases[] = {
      {std::string(2049, '1'), "Expression is too long", {}},
      {"1 +", "Invalid expression syntax", {}},
      {"1 2", "Invalid expression syntax", {}},
      {"3000000000", "Invalid numeric literal $0", {"3000000000"}},
      {"-2147483648", "Invalid numeric literal $0", {"2147483648"}},
      {"n + 0x1FFFFFFFF", "Invalid numeric literal $0", {"0x1FFFFFFFF"}},
      {"'ab'", "Invalid expression syntax", {}},
      {"'\xC3'", "Invalid expression syntax", {}},  // a UTF-8 sequence cut short
      // A scanner error met while the cast guess reads ahead stays pending: the text is refused.
      {"(n)\"open", "Invalid expression syntax", {}},
      {"(n) 'x", "Invalid expression syntax", {}},
      {"a = 1", "Invalid expression syntax", {}},
      {"a instanceof B instanceof C", "Invalid expression syntax", {}},
      {"n ? 1 : 2", "Type mismatch", {}},
      {"\"unterminated", "Invalid expression syntax", {}},
      {"a.", "Invalid expression syntax", {}},
      {"", "Invalid expression syntax", {}},
      {"m == 1", "Identifier $0 not found", {"m"}},
      {"n == true", "Type mismatch", {}},
      {"com.x.Y.z == 1",
       "Java class $0 has not been loaded yet (Class signature is $1)",
       {"com.x.Y", "Lcom/x/Y;"}},
      {"a.b.c", "Identifier $0 not found", {"a.b.c"}},
      {"n.x", "The primitive type $0 does not have a field $1", {"int", "x"}},
      {"null.f", "Instance field $0 not found in class $1", {"f", "java.lang.Object"}},
      {"n[0]", "$0 is not an array", {"int"}},
      {"(n", "Invalid expression syntax", {}},
      {"f(n", "Invalid expression syntax", {}},
      {"f(n,)", "Invalid expression syntax", {}},
      {"n.f(", "Invalid expression syntax", {}},
      {"(long)", "Identifier $0 not found", {"long"}},
      // A sign cannot start a cast's operand: this subtracts n from a name "int".
      {"(int) - n", "Identifier $0 not found", {"int"}},
      {"(boolean) n", "Inconvertible types found: $0 required: $1", {"int", "boolean"}},
      {"(Integer) n", "Unsupported Java type cast from $0 to $1", {"int", "Integer"}},
      {"f()", "The method $0 is undefined for the type $1", {"f", "com.x.Point"}},
      {"n.f()", "Cannot invoke $0 on the primitive type $1", {"f", "int"}},
      // An argument is compiled before any method is looked up.
      {"f(m)", "Identifier $0 not found", {"m"}},
      {"n.f(m)", "Identifier $0 not found", {"m"}},
      // The factory finds no class "m" but leaves no message: the call is not compiled anyway.
      {"m.f()", "The static method $0 is undefined for the type $1", {"f", "m"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    OneLocalReadersFactory factory;
    CompiledExpression compiled = CompileExpression(c.text, &factory);
    EXPECT(compiled.evaluator == nullptr);
    // The text is handed back on failure too, so a caller can show it beside the message.
    EXPECT_EQ(compiled.expression, c.text);
    EXPECT_EQ(compiled.error_message.format, c.format);
    EXPECT(compiled.error_message.parameters == c.parameters);
  }
  // The length limit counts bytes: 2048 of them still compile.
  OneLocalReadersFactory factory;
  // 1 + 2045 + 2 = 2048 bytes, exactly the limit.
  std::string longest = "n" + std::string(2045, ' ') + "+1";
  REQUIRE_EQ(longest.size(), kMaxExpressionLengthBytes);
  EXPECT(CompileExpression(longest, &factory).evaluator != nullptr);
  // A dotted name asks, at each dot, for the static field of the class its prefix names.
  CompileExpression("com.x.Y.z", &factory);
  // The requests come in the order of the dots, each with a longer class prefix. The earlier
  // compile of "n + 1" with this factory added none, because n is a local.
  EXPECT(factory.static_fields == std::vector<std::string>{"com x", "com.x Y", "com.x.Y z"});
}

// Repeats the piece count times; a count of zero gives an empty text.
std::string CompileRepeatedText(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// The records, each followed by a blank line.
std::string CompileJoinedLog(const std::vector<std::string>& records) {
  // Records contain single line breaks of their own, so a blank line is needed to keep them apart.
  // Comparing the joined strings checks number, order and text of the records at once, and no
  // records give an empty string.
  std::string joined;
  for (const std::string& record : records) joined += record + "\n\n";
  return joined;
}

// The log says more than the user's message: how far the compile got decides whether a record
// carries just the input, the input and the tree, or the final error as well.
TEST_CASE("CompileExpression writes one log record per failure, naming input, tree and cause") {
  struct Case {
    std::string text;
    std::string format;
    std::vector<std::string> log;  // the records of the compile entry and the walker
  };
  // 24 pairs of parentheses: shallow enough for the parser to finish the tree, too deep for the
  // walk over it.
  const std::string too_deep = CompileRepeatedText("(", 24) + "n" + CompileRepeatedText(")", 24);
  // One "statement" and 24 "parentheses_expression" nodes open 25 brackets, so 25 are closed at
  // the end. The leading space belongs to the tree's text, which is why two spaces follow "AST:"
  // in the expected records.
  const std::string too_deep_tree =
      " ( statement" + CompileRepeatedText(" ( parentheses_expression", 24) + " n" +
      CompileRepeatedText(" )", 25);
  // The 2049 spaces show that length is checked before syntax, as an empty text gives a syntax
  // error instead. For "1 + 3000000000" the walk logs the bad literal, then the binary expression
  // left without an argument, then the walk's failure, yet the user sees only the first cause. "m
  // + 1" gets through parser and walk and fails at the lookup of m, so its record holds the tree
  // and the message.
  const Case cases[] = {
      {std::string(2049, ' '),
       "Expression is too long",
       {"W Expression can't be compiled because it is too long: 2049"}},
      // Only the first of two syntax errors reaches the log.
      {"f(a",
       "Invalid expression syntax",
       {"W Expression parsing failed\nInput: f(a\nParser error: unexpected end of file"}},
      {"1 +",
       "Invalid expression syntax",
       {"W Expression parsing failed\nInput: 1 +\nParser error: unexpected end of file"}},
      {"\"open",
       "Invalid expression syntax",
       {"W Expression parsing failed\nInput: \"open\nParser error: unexpected end of file"}},
      {too_deep,
       "Expression is too complex",
       {"W The parsed expression tree is too deep",
        "W Tree walking on parsed expression failed\nInput: " + too_deep + "\nAST: " +
            too_deep_tree}},
      // Deeper than the parser goes: refused before the tree is complete.
      {CompileRepeatedText("- ", 40) + "n", "Expression is too complex",
       {"W The parsed expression tree is too deep"}},
      {"1 + 3000000000",
       "Invalid numeric literal $0",
       {"E Internal parser error: Decimal integer literal could not be parsed",
        "E Internal parser error: NULL argument in binary expression",
        "W Tree walking on parsed expression failed\nInput: 1 + 3000000000\nAST:  ( statement "
        "( binary_expression 1 + 3000000000 ) )"}},
      // The scanner refuses a character literal of two characters.
      {"'ab'",
       "Invalid expression syntax",
       {"W Expression parsing failed\nInput: 'ab'\nParser error: unexpected end of file"}},
      {"m + 1",
       "Identifier $0 not found",
       {"W Expression could not be compiled\nInput: m + 1\nAST:  ( statement ( "
        "binary_expression m + 1 ) )\nError message: (\"Identifier $0 not found\", \"m\")"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    ::testing::LogRecords records({"compile_expression.cc", "java_expression_compiler.cc"});
    // The recorder above is created before the compile, so that the records written by the compile
    // fall within its lifetime.
    OneLocalReadersFactory factory;
    CompiledExpression compiled = CompileExpression(c.text, &factory);
    EXPECT(compiled.evaluator == nullptr);
    EXPECT_EQ(compiled.expression, c.text);
    EXPECT_EQ(compiled.error_message.format, c.format);
    EXPECT_EQ(CompileJoinedLog(records.Take()), CompileJoinedLog(c.log));
  }
}

// Runs the same text twice: at the default level nothing may be logged, at level 1 exactly one
// record.
TEST_CASE("CompileExpression logs a success only at verbose level 1") {
  for (const bool verbose : {false, true}) {
    ::testing::LogRecords records({"compile_expression.cc"}, verbose ? "compile_expression=1" : "");
    OneLocalReadersFactory factory;
    CompiledExpression compiled = CompileExpression("(n)", &factory);
    REQUIRE(compiled.evaluator != nullptr);
    // The tree keeps the parentheses as a node of their own, so "(n)" is not logged as a bare n.
    const std::vector<std::string> expected =
        verbose ? std::vector<std::string>{"I Expression compiled successfully\nInput: (n)\nAST: "
                                           " ( statement ( parentheses_expression n ) )"}
                : std::vector<std::string>{};
    EXPECT_EQ(CompileJoinedLog(records.Take()), CompileJoinedLog(expected));
  }
}

// Uses texts whose byte and character counts fall on different sides of the limit, or differ
// widely, so counting characters would show.
TEST_CASE("CompileExpression counts the length limit in bytes") {
  OneLocalReadersFactory factory;
  // 1500 two-byte characters are 3000 bytes: refused unparsed.
  std::string wide = "\"" + CompileRepeatedText("\xc3\xa9", 1500) + "\"";
  // With the quotes this is 3002 bytes but only 1502 characters, a number that would pass a limit
  // of 2048.
  EXPECT_EQ(CompileExpression(wide, &factory).error_message.format, "Expression is too long");
  // 2048 bytes, most of them in a comment, compile.
  std::string longest = "/*" + CompileRepeatedText("\xc3\xa9", 1021) + "*/ n";
  REQUIRE_EQ(longest.size(), kMaxExpressionLengthBytes);
  CompiledExpression compiled = CompileExpression(longest, &factory);
  REQUIRE(compiled.evaluator != nullptr);
  // What is left once the comment is skipped is the local n, an int.
  EXPECT_EQ(compiled.evaluator->GetStaticType().type, JType::Int);
}

// Here names, fields, array elements and a method call resolve against a real frame rather than
// the fake factory.
TEST_CASE("Typical conditions compile to boolean trees and evaluate at a fixture frame (JVM)") {
  testing::FrameProbe probe;
  struct Case {
    std::string text;
    // Left empty for an expression that is only compiled, not evaluated.
    std::string evaluated;  // as ShowCompiled writes it, without a method caller
  };
  const std::vector<Case> cases = {
      {"i > 3 && s != null", "boolean true"},
      {"this.a.b.c + arr[i] > limit", "boolean true"},
      {"a.b.c + arr[i] == 13 && !(limit < i)", "boolean true"},
      {"items.size() > 3", ""},
  };
  // Filled inside the callback and checked after RunInstance returns, one entry per case in the
  // order of the cases.
  std::vector<JType> types;
  std::vector<std::string> shown;
  probe.RunInstance("conditions", [&](ReadersFactory* factory, const EvaluationContext& context) {
    for (const Case& c : cases) {
      CompiledExpression compiled = CompileExpression(c.text, factory);
      // Void marks a text that did not compile. It makes the Boolean check below fail for that
      // case, where a null evaluator would otherwise be dereferenced.
      types.push_back(compiled.evaluator != nullptr ? compiled.evaluator->GetStaticType().type
                                                    : JType::Void);
      // A call needs a method caller, which this context has not.
      shown.push_back(c.evaluated.empty() ? "" : testing::ShowCompiled(compiled, context));
    }
  });
  // Guards the loop below: had the callback not run, types and shown would be empty and indexing
  // them would go out of bounds.
  REQUIRE_EQ(types.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    CAPTURE(cases[k].text);
    EXPECT_EQ(types[k], JType::Boolean);
    EXPECT_EQ(shown[k], cases[k].evaluated);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
