/*
 * Holds the signature conversions of type_util.h to tables of literal inputs and expected results.
 * `Obj` and `Prim` build types directly, and `Text`, `Texts` and `Joined` flatten types, argument
 * lists and log lines into single strings, so one comparison covers kind, text, count and order.
 * Tests that care about logging capture the records of type_util.cc; `Take()` hands over what was
 * logged since the previous call, so a conversion has to run before the `Take()` that checks it,
 * and each `Take()` also clears the way for the next check.
 */
#include "zuraradi/zuvo/debuglets/java/type_util.h"

#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

// The text is stored unparsed, which lets a test build objects that the parser does not produce,
// such as one with an empty signature.
JSignature Obj(const std::string& signature) { return JSignature{JType::Object, signature}; }
// The empty text matches what parsing gives for a primitive, so `Text(Prim(JType::Int))` is "5:".
JSignature Prim(JType type) { return JSignature{type, ""}; }

// "<type number>:<object signature>", so that whole signatures and lists of them compare in one
// check with a readable failure.
std::string Text(const JSignature& signature) {
  // A scoped enum does not convert to a number by itself, hence the cast; an `int[]` comes out as
  // "9:[I".
  return std::to_string(static_cast<int>(signature.type)) + ":" + signature.object_signature;
}

// Texts joined with " | ".
std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  // The separator depends on the text gathered so far, not on the position, so an empty list gives
  // "", which is how the tests below state that nothing was logged.
  for (const std::string& t : texts) joined += (joined.empty() ? "" : " | ") + t;
  return joined;
}

std::string Texts(const std::vector<JSignature>& signatures) {
  std::vector<std::string> texts;
  for (const JSignature& s : signatures) texts.push_back(Text(s));
  return Joined(texts);
}

TEST_CASE("JTypeFromSignature maps every signature character and logs anything else") {
  ::testing::LogRecords log({"type_util.cc"});
  // These eleven characters are the complete valid set: eight primitives, void, and the two that
  // start an object signature.
  const struct {
    char c;
    JType type;
  } kCases[] = {
      {'Z', JType::Boolean}, {'B', JType::Byte},  {'C', JType::Char},   {'S', JType::Short},
      {'I', JType::Int},     {'J', JType::Long},  {'F', JType::Float},  {'D', JType::Double},
      {'V', JType::Void},    {'L', JType::Object}, {'[', JType::Object},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.c);
    EXPECT_EQ(JTypeFromSignature(c.c), c.type);
  }
  // One check after the loop covers the whole table, and it leaves no records behind for the
  // invalid characters that follow.
  EXPECT_EQ(Joined(log.Take()), "");

  // The logged code is the unsigned value of the character: '\xe9' must appear as 233, even where
  // `char` is signed and would print as -23.
  const struct {
    char c;
    const char* line;
  } kInvalid[] = {
      {'X', "E Invalid Java object signature 88"},
      {'i', "E Invalid Java object signature 105"},
      {')', "E Invalid Java object signature 41"},
      {'\0', "E Invalid Java object signature 0"},
      {'\xe9', "E Invalid Java object signature 233"},
  };
  for (const auto& c : kInvalid) {
    CAPTURE(c.line);
    EXPECT_EQ(JTypeFromSignature(c.c), JType::Void);
    // Taken once per row; otherwise the second row would see the line for 88 joined to its own
    // line for 105.
    EXPECT_EQ(Joined(log.Take()), c.line);
  }
}

TEST_CASE("JSignatureFromSignature reads the kind from the first character only") {
  ::testing::LogRecords log({"type_util.cc"});
  // "Ifoo" loses its tail because a primitive is just its first character, while "Lfoo" is kept
  // whole although it has no ";".
  const struct {
    const char* text;
    JSignature expected;
  } kCases[] = {
      {"[I", Obj("[I")},
      {"I", Prim(JType::Int)},
      {"Ifoo", Prim(JType::Int)},
      {"V", Prim(JType::Void)},
      {"Lfoo", Obj("Lfoo")},
      {"Ljava/lang/String;", Obj("Ljava/lang/String;")},
      {"[[Lcom/x/Y;", Obj("[[Lcom/x/Y;")},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    EXPECT_EQ(Text(JSignatureFromSignature(c.text)), Text(c.expected));
    EXPECT_EQ(Text(JSignatureFromSignature(std::string(c.text))), Text(c.expected));
  }
  EXPECT_EQ(Joined(log.Take()), "");

  // The cast selects the `const char*` overload, the one that may be given a null. Null and empty
  // input end alike: void, plus one line for character 0.
  EXPECT_EQ(Text(JSignatureFromSignature(static_cast<const char*>(nullptr))), "0:");
  EXPECT_EQ(Joined(log.Take()), "E Invalid Java object signature 0");
  EXPECT_EQ(Text(JSignatureFromSignature(std::string())), "0:");
  EXPECT_EQ(Joined(log.Take()), "E Invalid Java object signature 0");
  EXPECT_EQ(Text(JSignatureFromSignature("x")), "0:");
  EXPECT_EQ(Joined(log.Take()), "E Invalid Java object signature 120");
}

TEST_CASE("SignatureFromJSignature writes one character per primitive and the object's text") {
  // Indexed by JType number, so position 5 is 'I' for `Int`. The loop ends at 8 because 9 is
  // `Object`, which has no letter of its own.
  const char* kPrimitive = "VZBCSIJFD";
  for (int t = 0; t <= 8; ++t) {
    CAPTURE(t);
    EXPECT_EQ(SignatureFromJSignature(Prim(static_cast<JType>(t))), std::string(1, kPrimitive[t]));
  }
  EXPECT_EQ(SignatureFromJSignature(Obj("[I")), "[I");
  EXPECT_EQ(SignatureFromJSignature(Obj("Ljava/lang/Object;")), "Ljava/lang/Object;");
  // An untyped object is written as an empty text, so it does not survive a round trip: parsing ""
  // gives void.
  EXPECT_EQ(SignatureFromJSignature(Obj("")), "");
  // Round trip through the parser for every kind.
  for (const char* text : {"Z", "B", "C", "S", "I", "J", "F", "D", "V", "[[Lcom/x/Y;"}) {
    CAPTURE(text);
    EXPECT_EQ(SignatureFromJSignature(JSignatureFromSignature(text)), text);
  }
}

TEST_CASE("ParseJMethodSignature accepts well-formed descriptors") {
  ::testing::LogRecords log({"type_util.cc"});
  // Expected types are in the form of `Text`. The return type is read more loosely than the
  // arguments: "()IXYZ" is an int with the rest ignored, and "()Q" is still accepted, as void with
  // one log line. A class name may be empty, as in "(L;)V".
  const struct {
    const char* descriptor;
    std::vector<std::string> arguments;
    std::string return_type;
    bool logs;
  } kCases[] = {
      {"()V", {}, "0:", false},
      {"(II)I", {"5:", "5:"}, "5:", false},
      {"()[Ljava/lang/Object;", {}, "9:[Ljava/lang/Object;", false},
      {"([[I)V", {"9:[[I"}, "0:", false},
      {"(I[JLjava/lang/String;[[Lcom/x/Y;)Z",
       {"5:", "9:[J", "9:Ljava/lang/String;", "9:[[Lcom/x/Y;"},
       "1:",
       false},
      {"(ZBCSJFD)D", {"1:", "2:", "3:", "4:", "6:", "7:", "8:"}, "8:", false},
      {"(L;)V", {"9:L;"}, "0:", false},
      {"()IXYZ", {}, "5:", false},
      {"()Lfoo", {}, "9:Lfoo", false},
      {"()Q", {}, "0:", true},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.descriptor);
    JMethodSignature out;
    REQUIRE(ParseJMethodSignature(c.descriptor, &out));
    EXPECT_EQ(Texts(out.arguments), Joined(c.arguments));
    EXPECT_EQ(Text(out.return_type), c.return_type);
    EXPECT_EQ(log.Take().size(), c.logs ? 1u : 0u);
  }
}

TEST_CASE("ParseJMethodSignature rejects malformed descriptors and keeps the accepted prefix") {
  ::testing::LogRecords log({"type_util.cc"});
  // Arguments follow the strict grammar: no void, no "[" without an element, no class name without
  // its ";". In "(I[Lx;Q)V" the parser accepts "I" and "[Lx;", then stops at "Q", so these two
  // remain in `out`.
  const struct {
    const char* descriptor;
    std::vector<std::string> accepted;
  } kCases[] = {
      {"", {}},
      {"I)V", {}},
      {"(", {}},
      {"()", {}},
      {"(Q)V", {}},
      {"(V)V", {}},
      {"(V)I", {}},
      {"([)V", {}},
      {"([V)V", {}},
      {"([V)I", {}},
      {"(Lfoo)I", {}},
      {"(Ljava/lang/String)V", {}},
      {"(I", {"5:"}},
      {"(I)", {"5:"}},
      {"(IJ[", {"5:", "6:"}},
      {"(I[[", {"5:"}},
      {"(I[Lx;Q)V", {"5:", "9:[Lx;"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.descriptor);
    JMethodSignature out;
    // Stale values go in first to prove that `out` is reset even when the very first character is
    // refused; with a fresh `out`, a parser that left it untouched would pass the "" row.
    out.return_type = Obj("Lstale;");
    out.arguments = {Prim(JType::Double)};
    EXPECT_FALSE(ParseJMethodSignature(c.descriptor, &out));
    EXPECT_EQ(Texts(out.arguments), Joined(c.accepted));
    EXPECT_EQ(Text(out.return_type), "0:");
  }
  // The log of refused descriptors is dropped unchecked; this test fixes just the result and the
  // contents of `out`.
  log.Take();
}

TEST_CASE("TrimReturnType cuts after the last closing parenthesis") {
  // The cut needs a leading "(" and falls after the last ")": "(I)V)Z" becomes "(I)V)", and "I)V"
  // is left alone.
  const struct {
    const char* text;
    const char* trimmed;
  } kCases[] = {
      {"(ILjava/lang/String;)V", "(ILjava/lang/String;)"},
      {"()Ljava/lang/Object;", "()"},
      {"(I)V)", "(I)V)"},
      {"(I)V)Z", "(I)V)"},
      {"foo", "foo"},
      {"(I", "(I"},
      {"", ""},
      {"I)V", "I)V"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.text);
    EXPECT_EQ(TrimReturnType(c.text), c.trimmed);
  }
}

TEST_CASE("WellKnownJClassFromSignature and the array tests") {
  // The String match is exact, so a missing ";" already gives `Unknown`, whereas a lone "[" is
  // enough for an array.
  const struct {
    JSignature signature;
    WellKnownJClass kind;
    bool array;
  } kCases[] = {
      {Obj("Ljava/lang/String;"), WellKnownJClass::String, false},
      {Obj("Ljava/lang/StringBuilder;"), WellKnownJClass::Unknown, false},
      {Obj("Ljava/lang/String"), WellKnownJClass::Unknown, false},
      {Obj("[Ljava/lang/String;"), WellKnownJClass::Array, true},
      {Obj("[I"), WellKnownJClass::Array, true},
      {Obj("["), WellKnownJClass::Array, true},
      {Obj(""), WellKnownJClass::Unknown, false},
      {Prim(JType::Int), WellKnownJClass::Unknown, false},
      // The kind decides, whatever text a primitive carries.
      {JSignature{JType::Int, "[I"}, WellKnownJClass::Unknown, false},
      {JSignature{JType::Void, "Ljava/lang/String;"}, WellKnownJClass::Unknown, false},
  };
  for (const auto& c : kCases) {
    CAPTURE(Text(c.signature));
    EXPECT_EQ(WellKnownJClassFromSignature(c.signature), c.kind);
    EXPECT_EQ(IsArrayObjectType(c.signature), c.array);
  }
  EXPECT(IsArrayObjectSignature("[I"));
  EXPECT(IsArrayObjectSignature("["));
  EXPECT_FALSE(IsArrayObjectSignature(""));
  EXPECT_FALSE(IsArrayObjectSignature("I["));
  EXPECT_FALSE(IsArrayObjectSignature("Ljava/lang/String;"));
}

TEST_CASE("GetArrayElementJSignature strips one dimension") {
  ::testing::LogRecords log({"type_util.cc"});
  // The two rows too short to hold an element give void silently, unlike parsing an empty
  // signature, which logs.
  const struct {
    const char* array;
    const char* element;
  } kCases[] = {
      {"[[I", "9:[I"},
      {"[Ljava/lang/String;", "9:Ljava/lang/String;"},
      {"[I", "5:"},
      {"[Z", "1:"},
      {"[D", "8:"},
      {"[", "0:"},
      {"", "0:"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.array);
    EXPECT_EQ(Text(GetArrayElementJSignature(Obj(c.array))), c.element);
  }
  EXPECT_EQ(Joined(log.Take()), "");
  // Stripping "[" leaves "X", which is then looked up like any signature character, hence the line
  // for 88.
  EXPECT_EQ(Text(GetArrayElementJSignature(Obj("[X"))), "0:");
  EXPECT_EQ(Joined(log.Take()), "E Invalid Java object signature 88");
}

TEST_CASE("TypeNameFromSignature prints types as Java source writes them") {
  ::testing::LogRecords log({"type_util.cc"});
  const char* kPrimitive[] = {"void", "boolean", "byte",  "char",  "short",
                              "int",  "long",    "float", "double"};
  for (int t = 0; t <= 8; ++t) {
    CAPTURE(t);
    EXPECT_EQ(TypeNameFromSignature(Prim(static_cast<JType>(t))), kPrimitive[t]);
  }
  // Each leading "[" becomes a trailing "[]": "[[Lcom/x/Outer$Inner;" has two, so the dotted name
  // is followed by "[][]".
  const struct {
    const char* signature;
    const char* name;
  } kCases[] = {
      {"", "java.lang.Object"},
      {"[[I", "int[][]"},
      {"[[[Z", "boolean[][][]"},
      {"[J", "long[]"},
      {"[Ljava/lang/String;", "java.lang.String[]"},
      {"[[Lcom/x/Outer$Inner;", "com.x.Outer.Inner[][]"},
      {"[", "void[]"},
      {"Ljava/lang/String;", "java.lang.String"},
      {"Lcom/x/Outer$Inner;", "com.x.Outer.Inner"},
      {"Lcom/x/Outer$1;", "com.x.Outer$1"},
      {"Lcom/x/A$$B;", "com.x.A$.B"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.signature);
    EXPECT_EQ(TypeNameFromSignature(Obj(c.signature)), c.name);
  }
  EXPECT_EQ(Joined(log.Take()), "");
}

TEST_CASE("TypeNameFromJObjectSignature converts one character for each character") {
  // What follows a "$" decides its fate. In "A$$B" the first stays because another "$" comes next,
  // and the second turns into "." before "B". At the very end of the text, as in "com/x/Y$", it
  // turns into "." too. Just one leading "L" is dropped, so "LLx;" gives "Lx".
  const struct {
    const char* signature;
    const char* name;
  } kCases[] = {
      {"Lcom/x/Outer$Inner;", "com.x.Outer.Inner"},
      {"Lcom/x/Outer$1;", "com.x.Outer$1"},
      {"Lcom/x/A$$B;", "com.x.A$.B"},
      {"Lcom/x/A$;", "com.x.A$"},
      {"com/x/Y", "com.x.Y"},
      {"com/x/Y$", "com.x.Y."},
      {"Lcom/x/Y$Z$9a;", "com.x.Y.Z$9a"},
      {"Lcom/x/Y;trailing", "com.x.Y"},
      {"LLx;", "Lx"},
      {"L", ""},
      {"", ""},
      {"[I", "[I"},
      {"[Lcom/x/Y;", "[Lcom.x.Y"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.signature);
    EXPECT_EQ(TypeNameFromJObjectSignature(c.signature), c.name);
  }
}

TEST_CASE("BinaryNameFromJObjectSignature gives the class loader's name") {
  // A class signature loses its first and last characters whatever they are, so "Lx" leaves
  // nothing, while texts of one character or less and arrays keep their length.
  const struct {
    const char* signature;
    const char* name;
  } kCases[] = {
      {"Lcom/x/Y$Z;", "com.x.Y$Z"},
      {"[Ljava/lang/String;", "[Ljava.lang.String;"},
      {"[I", "[I"},
      {"Lx;", "x"},
      {"L", "L"},
      {"", ""},
      {"Lx", ""},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.signature);
    EXPECT_EQ(BinaryNameFromJObjectSignature(c.signature), c.name);
  }
}

TEST_CASE("ConstructFilePath puts the file into the class's package directory") {
  // The directory runs through the last "/", so "Lcom/" still gives "com/", but a "/" right after
  // the "L" counts as no package. The class name itself is not used: `Y$Z` lands in "com/x/Y.java"
  // because the file name is passed in.
  const struct {
    const char* signature;
    const char* file;
    const char* path;
  } kCases[] = {
      {"Lcom/x/Y;", "Y.java", "com/x/Y.java"},
      {"Lcom/x/Y$Z;", "Y.java", "com/x/Y.java"},
      {"com/x/Y", "Y.java", "com/x/Y.java"},
      {"LY;", "Y.java", "Y.java"},
      {"[I", "Y.java", "Y.java"},
      {"L[I", "Y.java", "Y.java"},
      {"L/Y;", "Y.java", "Y.java"},
      {"L;", "Y.java", "Y.java"},
      {"", "Y.java", "Y.java"},
      {"Lcom/", "Y.java", "com/Y.java"},
      {"Lcom/x/Y;", "", "com/x/"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.signature);
    EXPECT_EQ(ConstructFilePath(c.signature, c.file), c.path);
  }
  EXPECT_EQ(ConstructFilePath(nullptr, "Y.java"), "Y.java");
}

}  // namespace
}  // namespace zuraradi::zuvo
