#include "zuraradi/zuvo/debuglets/java/compile_expression.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// A factory that knows one int local "n" (reading it gives 7), no field and one class, com.x.Y,
// which is not loaded; it records the static fields asked for.
class OneLocalReadersFactory : public ReadersFactory {
 public:
  class SevenReader : public LocalVariableReader {
   public:
    std::unique_ptr<LocalVariableReader> Clone() const override {
      return std::make_unique<SevenReader>();
    }
    bool IsArgument() const override { return true; }
    const std::string& GetName() const override { return name_; }
    const JSignature& GetStaticType() const override { return type_; }
    bool IsDefinedAtLocation(jlocation) const override { return true; }
    bool ReadValue(const EvaluationContext&, JVariant* result, FormatMessageModel*) const override {
      *result = JVariant::Int(7);
      return true;
    }

   private:
    const std::string name_ = "n";
    const JSignature type_{JType::Int, ""};
  };

  std::string GetEvaluationPointClassName() override { return "com.x.Point"; }
  jclass FindClassByName(const std::string& class_name, FormatMessageModel* error) override {
    if (class_name == "com.x.Y") {
      *error = FormatMessageModel{ClassNotLoaded, {class_name, "Lcom/x/Y;"}};
    } else {
      *error = FormatMessageModel{InvalidIdentifier, {class_name}};
    }
    return nullptr;
  }
  bool IsAssignable(const std::string&, const std::string&) override { return false; }
  std::unique_ptr<LocalVariableReader> CreateLocalVariableReader(const std::string& name,
                                                                 FormatMessageModel*) override {
    if (name == "n") return std::make_unique<SevenReader>();
    return nullptr;
  }
  std::unique_ptr<LocalVariableReader> CreateLocalInstanceReader() override { return nullptr; }
  std::unique_ptr<InstanceFieldReader> CreateInstanceFieldReader(
      const std::string& class_signature, const std::string& field_name,
      FormatMessageModel* error) override {
    *error = FormatMessageModel{InstanceFieldNotFound, {field_name, class_signature}};
    return nullptr;
  }
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& field_name,
                                                             FormatMessageModel* error) override {
    *error = FormatMessageModel{InvalidIdentifier, {field_name}};
    return nullptr;
  }
  std::unique_ptr<StaticFieldReader> CreateStaticFieldReader(const std::string& class_name,
                                                             const std::string& field_name,
                                                             FormatMessageModel* error) override {
    static_fields.push_back(class_name + " " + field_name);
    FindClassByName(class_name, error);
    return nullptr;
  }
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

  std::vector<std::string> static_fields;
};

TEST_CASE(
    "CompileExpression types and evaluates literals, locals, casts, negation and one operator") {
  struct Case {
    std::string text;
    JType type;
    std::string value;  // ToString(false) of the evaluated value
  };
  const Case cases[] = {
      {"42", JType::Int, "<int>42"},
      {"-2147483648", JType::Int, "<int>-2147483648"},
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
    REQUIRE(compiled.evaluator != nullptr);
    EXPECT_EQ(compiled.expression, c.text);
    EXPECT(compiled.error_message.format.empty());
    EXPECT_EQ(compiled.evaluator->GetStaticType().type, c.type);
    ErrorOr<JVariant> value = compiled.evaluator->Evaluate(EvaluationContext{});
    REQUIRE_FALSE(value.is_error());
    EXPECT_EQ(value.value().ToString(false), c.value);
  }
  OneLocalReadersFactory factory;
  CompiledExpression null_literal = CompileExpression("null", &factory);
  REQUIRE(null_literal.evaluator != nullptr);
  EXPECT_EQ(null_literal.evaluator->GetStaticType().type, JType::Object);
}

TEST_CASE("CompileExpression reports why a text does not compile") {
  struct Case {
    std::string text;
    std::string format;
    std::vector<std::string> parameters;
  };
  const Case cases[] = {
      {std::string(2049, '1'), "Expression is too long", {}},
      {"1 +", "Invalid expression syntax", {}},
      {"1 2", "Invalid expression syntax", {}},
      {"n * 2", "Invalid expression syntax", {}},
      {"n == 1 == true", "Invalid expression syntax", {}},
      {"3000000000", "Invalid expression syntax", {}},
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
    EXPECT_EQ(compiled.expression, c.text);
    EXPECT_EQ(compiled.error_message.format, c.format);
    EXPECT(compiled.error_message.parameters == c.parameters);
  }
  // The length limit counts bytes: 2048 of them still compile.
  OneLocalReadersFactory factory;
  std::string longest = "n" + std::string(2045, ' ') + "+1";
  REQUIRE_EQ(longest.size(), kMaxExpressionLengthBytes);
  EXPECT(CompileExpression(longest, &factory).evaluator != nullptr);
  // A dotted name asks, at each dot, for the static field of the class its prefix names.
  CompileExpression("com.x.Y.z", &factory);
  EXPECT(factory.static_fields == std::vector<std::string>{"com x", "com.x Y", "com.x.Y z"});
}

}  // namespace
}  // namespace zuraradi::zuvo
