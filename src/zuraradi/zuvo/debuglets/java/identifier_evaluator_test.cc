/*
 * Compiles bare and dotted names against live Java frames and compares the printed outcome, a
 * value or a compile error, with the expected text. Most cases pass a list of expressions to a
 * FrameProbe and get back one string for each, which ExpectEvaluations matches by position. Where
 * the readers themselves matter, the checks run inside a RunStatic or RunInstance callback, which
 * receives the factory and the context. The chain cases build a JvmReadersFactory directly and
 * look at the readers by name, without reading a value.
 */
#include "zuraradi/zuvo/debuglets/java/identifier_evaluator.h"

#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/field_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instance_field_readers_chain.h"
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"

namespace zuraradi::zuvo {
namespace {

using testing::FrameProbe;

// An expression and the text its outcome must print: type and value, as in "int 20", or "compile
// error: " followed by the unexpanded message format and its parameters, as in "compile error:
// Identifier $0 not found later".
struct NameCase {
  const char* expression;
  const char* expected;
};

void ExpectEvaluations(const std::vector<std::string>& results,
                       const std::vector<NameCase>& cases) {
  // The loop indexes results by the positions of cases, so a missing result has to be caught here.
  REQUIRE_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expression = cases[i].expression;
    // Names the expression in a failure, which otherwise would show only the two texts that
    // differ.
    CAPTURE(expression);
    EXPECT_EQ(results[i], cases[i].expected);
  }
}

// Keeps the order of the cases, because results are matched to them by index.
std::vector<std::string> ExpressionsOf(const std::vector<NameCase>& cases) {
  std::vector<std::string> expressions;
  for (const NameCase& c : cases) expressions.push_back(c.expression);
  return expressions;
}

// Covers the eight primitive types, a string, an argument and a null reference. The values would
// expose a wrong width or sign: 1099511627776 is 2^40 and does not fit in 32 bits, while -5 and
// -300 come out positive if read as unsigned. A char prints as its number, 65, not as a letter.
TEST_CASE("Identifiers read locals of every kind, arguments and null in the caller's frame (JVM)") {
  FrameProbe probe;
  const std::vector<NameCase> cases = {
      {"z", "boolean true"},
      {"b", "byte -5"},
      {"c", "char 65"},
      {"s", "short -300"},
      {"i", "int 123456"},
      {"j", "long 1099511627776"},
      {"f", "float 1.5"},
      {"d", "double -2.25"},
      {"text", "string \"text\""},
      {"argument", "int 0"},
      {"none", "object null"},
      // Declared after the probe's call: not defined there.
      {"later", "compile error: Identifier $0 not found later"},
      // A static method has no "this".
      {"this", "compile error: Identifier $0 not found this"},
  };
  ExpectEvaluations(probe.EvaluateStatic("kinds", ExpressionsOf(cases)), cases);
}

// A null reader with an empty error means only that no such local exists here. The distinction
// matters to IdentifierEvaluator, which reports a message set by a lookup in place of "Identifier
// $0 not found".
TEST_CASE("A local declared after the evaluation point has no reader and sets no error (JVM)") {
  FrameProbe probe;
  // The checks sit in a callback, so a callback that never ran would let the test pass without
  // checking anything; the flag rules that out.
  bool probed = false;
  probe.RunStatic("kinds", [&](ReadersFactory* factory, const EvaluationContext& context) {
    probed = true;
    FormatMessageModel error;
    EXPECT(factory->CreateLocalVariableReader("later", &error) == nullptr);
    EXPECT(error.format.empty());
    std::unique_ptr<LocalVariableReader> argument =
        factory->CreateLocalVariableReader("argument", &error);
    std::unique_ptr<LocalVariableReader> text = factory->CreateLocalVariableReader("text", &error);
    EXPECT(argument != nullptr);
    EXPECT(text != nullptr);
    // EXPECT records a failure and carries on, so the readers need this guard before they are
    // dereferenced.
    if (argument == nullptr || text == nullptr) return;
    EXPECT(argument->IsArgument());
    EXPECT_FALSE(text->IsArgument());
    // Reading replaces what the result held.
    JVariant value = JVariant::Int(1);
    // The 1 stored beforehand differs from the expected 0, so a read that reported success without
    // writing would be noticed.
    EXPECT(argument->ReadValue(context, &value, &error));
    EXPECT_EQ(value.ToString(false), "<int>0");
  });
  EXPECT(probed);
}

// The name level stands for 10 as a local, 20 as a field of this and 30 as a static field, so the
// printed number tells which lookup answered.
TEST_CASE("Names resolve to a local, then a field of this, then a static field (JVM)") {
  FrameProbe probe;
  ExpectEvaluations(probe.EvaluateInstance("shadowedByLocal", {"level"}), {{"level", "int 10"}});
  ExpectEvaluations(
      probe.EvaluateInstance("fieldOfThis", {"level", "this", "this.level", "name", "unset"}),
      {{"level", "int 20"},
       {"this", "object com.vornel.zuvoexpr.Frames"},
       {"this.level", "int 20"},
       {"name", "string \"frames\""},
       {"unset", "object null"}});
  // A static method has no field of "this": the static field of the superclass answers, and an
  // instance field alone is not found.
  ExpectEvaluations(probe.EvaluateStatic("staticMethod", {"level", "name"}),
                    {{"level", "int 30"}, {"name", "compile error: Identifier $0 not found name"}});
}

// The readers of a method compiled without a local-variable table: no argument or local has a
// reader, "this" still has one.
class WithoutLocalTable : public ReadersFactory {
 public:
  explicit WithoutLocalTable(ReadersFactory* real) : real_(real) {}
  std::string GetEvaluationPointClassName() override {
    return real_->GetEvaluationPointClassName();
  }
  jclass FindClassByName(const std::string& name, FormatMessageModel* error) override {
    return real_->FindClassByName(name, error);
  }
  bool IsAssignable(const std::string& from, const std::string& to) override {
    return real_->IsAssignable(from, to);
  }
  // Returns null and leaves the error unset, the same answer as for a name that is no local, so
  // that identifier lookup goes on to the fields of this.
  std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(const std::string&,
                                                                 FormatMessageModel*) override {
    return nullptr;
  }
  // Still forwarded: this is obtained separately from the named locals, and implicit fields such
  // as level are read starting from it.
  std::unique_ptr<LocalVariableReader> CreateLocalInstanceReader() override {
    return real_->CreateLocalInstanceReader();
  }
  std::unique_ptr<InstanceFieldReader> CreateInstanceFieldReader(
      const std::string& signature, const std::string& field, FormatMessageModel* error) override {
    return real_->CreateInstanceFieldReader(signature, field, error);
  }
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& field,
                                                             FormatMessageModel* error) override {
    return real_->CreateStaticFieldReader(field, error);
  }
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                             const std::string& field,
                                                             FormatMessageModel* error) override {
    return real_->CreateStaticFieldReader(class_name, field, error);
  }
  std::vector<ClassMetadataReader::Method> FindLocalInstanceMethods(
      const std::string& method) override {
    return real_->FindLocalInstanceMethods(method);
  }
  bool FindInstanceMethods(const std::string& signature, const std::string& method,
                           std::vector<ClassMetadataReader::Method>* methods,
                           FormatMessageModel* error) override {
    return real_->FindInstanceMethods(signature, method, methods, error);
  }
  std::vector<ClassMetadataReader::Method> FindStaticMethods(const std::string& method) override {
    return real_->FindStaticMethods(method);
  }
  bool FindStaticMethods(const std::string& class_name, const std::string& method,
                         std::vector<ClassMetadataReader::Method>* methods,
                         FormatMessageModel* error) override {
    return real_->FindStaticMethods(class_name, method, methods, error);
  }
  std::unique_ptr<ArrayReader> CreateArrayReader(const JSignature& signature) override {
    return real_->CreateArrayReader(signature);
  }

 private:
  // Borrowed, not owned: the real factory must outlive this wrapper.
  ReadersFactory* const real_;
};

// Named lookups give no reader here, so this can come only from CreateLocalInstanceReader, and the
// fields after it are looked up on the type of that reader. The error for this.missing shows it,
// as it names the class Frames.
TEST_CASE("Without a local-variable table, this and member chains through it resolve on this's "
          "type (JVM)") {
  FrameProbe probe;
  const std::vector<NameCase> cases = {
      {"this", "object com.vornel.zuvoexpr.Frames"},
      {"this.level", "int 20"},
      {"this.name", "string \"frames\""},
      {"level", "int 20"},
      {"this.missing", "compile error: Instance field $0 not found in class $1 missing "
                       "com.vornel.zuvoexpr.Frames"},
  };
  // Filled in the callback and compared after it. If the callback did not run, the list would stay
  // empty and fail the size check in ExpectEvaluations.
  std::vector<std::string> results;
  probe.RunInstance("fieldOfThis", [&](ReadersFactory* factory, const EvaluationContext& context) {
    WithoutLocalTable bare(factory);
    for (const NameCase& c : cases) {
      results.push_back(testing::ShowCompiled(CompileExpression(c.expression, &bare), context));
    }
    // A call at the end of the chain is looked up on the type the chain reached (the probe's
    // context calls no method: compiling is what is asked here).
    const CompiledExpression call = CompileExpression("this.name.length()", &bare);
    EXPECT(call.evaluator != nullptr);
    EXPECT_EQ(call.error_message.format, "");
    if (call.evaluator != nullptr) {
      // String.length() returns int, so this type shows that the call was bound on the type of
      // name and not on that of this.
      EXPECT_EQ(TypeNameFromSignature(call.evaluator->GetStaticType()), "int");
    }
  });
  ExpectEvaluations(results, cases);
}

// innerValue belongs to Inner: the method inner reads it directly, while deeper needs one step
// outwards. level belongs to Frames, one step from Inner and two from Deeper.
TEST_CASE("Fields of enclosing instances resolve through this$ references (JVM)") {
  FrameProbe probe;
  ExpectEvaluations(probe.EvaluateInstance("inner", {"level", "innerValue"}),
                    {{"level", "int 20"}, {"innerValue", "int 1"}});
  ExpectEvaluations(probe.EvaluateInstance("deeper", {"level", "innerValue"}),
                    {{"level", "int 20"}, {"innerValue", "int 1"}});

  // A lookup of field starting at the class of signature. names lists the expected readers in the
  // order they are read, ending with the field itself, and is empty when the lookup must fail.
  struct ChainCase {
    const char* signature;
    const char* field;
    std::vector<std::string> names;
    FormatMessageModel error;  // checked when the chain is empty
  };
  // For level from Deeper, the class itself has no such field, and counting down from this$9 first
  // succeeds at this$1, which leads to Inner. Inner has no level either, so this$0 leads on to
  // Frames, which has it: this$1, this$0, level.
  const ChainCase chains[] = {
      {"Lcom/vornel/zuvoexpr/Frames$Inner;", "level", {"this$0", "level"}, {}},
      {"Lcom/vornel/zuvoexpr/Frames$Inner$Deeper;", "level", {"this$1", "this$0", "level"}, {}},
      {"Lcom/vornel/zuvoexpr/Frames$Inner$Deeper;", "innerValue", {"this$1", "innerValue"}, {}},
      {"Lcom/vornel/zuvoexpr/Frames;", "level", {"level"}, {}},
      // Missing everywhere: the message of the last class asked, the outermost.
      {"Lcom/vornel/zuvoexpr/Frames;",
       "missing",
       {},
       {"Instance field $0 not found in class $1", {"missing", "com.vornel.zuvoexpr.Frames"}}},
      {"Lcom/vornel/zuvoexpr/Frames$Inner$Deeper;",
       "missing",
       {},
       {"Instance field $0 not found in class $1", {"missing", "com.vornel.zuvoexpr.Frames"}}},
  };
  for (const ChainCase& c : chains) {
    const std::string signature = c.signature, field = c.field;
    CAPTURE(signature);
    CAPTURE(field);
    // The chain starts from a class signature and not from a this, so a factory placed in a static
    // method serves for the inner classes too.
    JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true),
                              0);
    FormatMessageModel error;
    InstanceFieldReadersChain chain =
        CreateInstanceFieldReadersChain(&factory, c.signature, c.field, &error);
    std::vector<std::string> names;
    for (const auto& reader : chain) names.push_back(reader->GetName());
    EXPECT(names == c.names);
    // A chain that succeeds through an enclosing instance can still leave the message of the
    // first, failed lookup in error, so the message counts only when the chain is empty.
    if (chain.empty()) {
      EXPECT_EQ(error.format, c.error.format);
      EXPECT(error.parameters == c.error.parameters);
    }
  }
}

TEST_CASE("Dotted names read as fields of a variable or as a static field of a class (JVM)") {
  FrameProbe probe;
  ExpectEvaluations(
      probe.EvaluateStatic("staticMethod", {"Math.PI", "java.lang.Math.PI", "Helper.VALUE", "a.b.c",
                                            "Math.NOPE", "com.vornel.zuvoexpr.Helper.VALUE"}),
      {{"Math.PI", "double 3.1415926535897931"},
       {"java.lang.Math.PI", "double 3.1415926535897931"},
       {"Helper.VALUE", "int 9"},
       {"a.b.c", "compile error: Identifier $0 not found a.b.c"},
       {"Math.NOPE", "compile error: Static field $0 not found in class $1 NOPE Math"},
       {"com.vornel.zuvoexpr.Helper.VALUE", "int 9"}});
  // A local named Math: its field PI when its class has one, java.lang.Math's otherwise.
  ExpectEvaluations(probe.EvaluateStatic("mathLocal", {"Math.PI"}), {{"Math.PI", "double 3"}});
  // The missing PI in the local's class must not surface as an error, because the static field of
  // the class can still answer.
  ExpectEvaluations(probe.EvaluateStatic("mathLocalWithoutField", {"Math.PI"}),
                    {{"Math.PI", "double 3.1415926535897931"}});
  // Here a variable matches the first part, so its own error is reported instead of "Identifier $0
  // not found": x is an int and has no fields, and frames.name.z gets as far as the string in
  // name.
  ExpectEvaluations(
      probe.EvaluateStatic("objects", {"x.y", "frames.level", "frames.name.z"}),
      {{"x.y", "compile error: The primitive type $0 does not have a field $1 int y"},
       {"frames.level", "int 20"},
       {"frames.name.z",
        "compile error: Instance field $0 not found in class $1 z java.lang.String"}});
}

}  // namespace
}  // namespace zuraradi::zuvo
