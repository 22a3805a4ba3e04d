/*
 * Pins down the exact text that descriptors, class names and JVMTI answers become in a Java frame,
 * errors included. The text functions edit a string in place and are driven by tables of input and
 * expected output. The lookups run against a fake JVMTI whose errors are set per method and whose
 * counters show whether memory and references were given back. Kept method names and once-only log
 * reports live as long as the process, so tests that depend on them either use static methods or
 * rerun themselves in a child process.
 */
#include "javaprofiler/frame_names.h"

#include <string>
#include <vector>

#include "javaprofiler/testing/fake_jvmti.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace vornel {
namespace javaprofiler {
namespace {

using fakes::FakeJvmti;
using fakes::FakeMethod;

// A lambda's tail goes when its number, the dot and a second number or address are all there:
// "$$Lambda$14.1190654826.run()" becomes "$$Lambda$.run()", while "$$Lambda$3." and
// "$$Lambda$3.0x" stay whole. The other rules drop the digits after an accessor's name and a run
// of lower-case hex after "$$". The cases that come out unchanged matter as much as the others,
// since a rule that is too eager would merge different methods under one name.
TEST_CASE("SimplifyFunctionName drops what varies between generated classes") {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"com.example.Foo$$Lambda$14.1190654826.run()", "com.example.Foo$$Lambda$.run()"},
      {"com.example.Service$$Proxy$$5e1a2b3c.handle(java.lang.String)",
       "com.example.Service$$Proxy$$.handle(java.lang.String)"},
      {"sun.reflect.GeneratedMethodAccessor12.invoke(java.lang.Object, java.lang.Object[])",
       "sun.reflect.GeneratedMethodAccessor.invoke(java.lang.Object, java.lang.Object[])"},
      // A hidden class's address differs between runs: two runs give one name.
      {"com.example.Foo$$Lambda$14.0x0000000800c0b3d8.run()", "com.example.Foo$$Lambda$.run()"},
      {"com.example.Foo$$Lambda$14.0x00007f5d51083870.run()", "com.example.Foo$$Lambda$.run()"},
      {"Foo$$Lambda$3.0x", "Foo$$Lambda$3.0x"},
      {"Foo$$ff", "Foo$$"},
      {"Foo$$Lambda$3", "Foo$$Lambda$3"},
      {"Foo$$Lambda$3.", "Foo$$Lambda$3."},
      {"Foo$$Lambda$3.45", "Foo$$Lambda$"},
      // Only the first "$$Lambda$" is examined.
      {"A$$Lambda$x.B$$Lambda$1.2", "A$$Lambda$x.B$$Lambda$1.2"},
      {"jdk.internal.reflect.GeneratedConstructorAccessor7.newInstance(a.B7)",
       "jdk.internal.reflect.GeneratedConstructorAccessor.newInstance(a.B7)"},
      {"sun.reflect.GeneratedSerializationConstructorAccessor3 "
       "jdk.internal.reflect.GeneratedSerializationConstructorAccessor44 "
       "jdk.internal.reflect.GeneratedMethodAccessor1x sun.reflect.GeneratedConstructorAccessor9",
       "sun.reflect.GeneratedSerializationConstructorAccessor "
       "jdk.internal.reflect.GeneratedSerializationConstructorAccessor "
       "jdk.internal.reflect.GeneratedMethodAccessorx sun.reflect.GeneratedConstructorAccessor"},
      // Upper-case letters are no hex digits here, and a run that a letter goes on from is a word.
      {"A$$0A$$9", "A$$0A$$"},
      // Scala's anonymous classes and functions are no hashes.
      {"scala.tools.nsc.symtab.SymbolLoaders$PackageLoader$$anonfun$doComplete$1.apply()",
       "scala.tools.nsc.symtab.SymbolLoaders$PackageLoader$$anonfun$doComplete$1.apply()"},
      {"scala.tools.nsc.transform.Flatten$$anon$1$$anonfun$1.apply(java.lang.Object)",
       "scala.tools.nsc.transform.Flatten$$anon$1$$anonfun$1.apply(java.lang.Object)"},
      {"a.B$$deadbeef_x$$cafe$$EnhancerByCGLIB$$1a2b3c4d$$FastClass.f()",
       "a.B$$deadbeef_x$$$$EnhancerByCGLIB$$$$FastClass.f()"},
      // Scala's names of private members reached from closures: the owner, "$$" and the member's
      // own name, which may be all hex letters, as method names and inside class names.
      {"Acc.Acc$$add(int)", "Acc.Acc$$add(int)"},
      {"scala.collection.MapLike$MappedValues$$anonfun$foreach$3.apply(java.lang.Object)",
       "scala.collection.MapLike$MappedValues$$anonfun$foreach$3.apply(java.lang.Object)"},
      {"a.M$T$$anonfun$a$M$T$$dd$1$2.apply() a.M.a$M$$f() a.M$$cafe$",
       "a.M$T$$anonfun$a$M$T$$dd$1$2.apply() a.M.a$M$$f() a.M$$cafe$"},
      // A hash stays a hash before the next "$$" part, a parameter list's "," and ")", and a ".".
      {"a.P$$ab12$$FastClass.f(a.P$$cd34, a.P$$ef56) a.P$$abc.g()",
       "a.P$$$$FastClass.f(a.P$$, a.P$$) a.P$$.g()"},
  };
  // The function rewrites its argument, so it gets a copy and the table's input stays intact.
  for (const Case& c : cases) {
    std::string name = c.in;
    SimplifyFunctionName(&name);
    EXPECT_EQ(name, c.out);
  }
}

// Errors are written into the text at the place of the type that could not be read, and the rest
// is still printed. In "(I)" the return type is what is missing, so its error stands before the
// list: "<error: end of buffer reached> (int)". In "()[" the dimension was already counted, so
// "[]" follows the error.
TEST_CASE("Descriptors in Java notation") {
  struct Case {
    void (*function)(std::string*);
    std::string in;
    std::string out;
  } cases[] = {
      {PrettyPrintSignature, "(ILjava/lang/String;[J)V", "void (int, java.lang.String, long[])"},
      {PrettyPrintSignature, "[[Ljava/util/Map;", "java.util.Map[][]"},
      {PrettyPrintSignature, "Ljava/lang/String", "<error: end of string reached>"},
      {PrettyPrintSignature, "", "<error: end of buffer reached>"},
      {PrettyPrintSignature, "(I)", "<error: end of buffer reached> (int)"},
      {PrettyPrintSignature, "Q", "<error: unknown type>"},
      {PrettyPrintSignature, "(BCDFJSZ)Z",
       "boolean (byte, char, double, float, long, short, boolean)"},
      {PrettyPrintSignature, "()[", "<error: end of buffer reached>[] ()"},
      {FixMethodParameters, "(ILjava/lang/String;)V", "(int, java.lang.String)"},
      {FixMethodParameters, "()V", "()"},
      {FixMethodParameters, "(I", "(int <Method Signature Error: no ')'>"},
      {FixMethodParameters, "V", "V"},
      {FixMethodParameters, "", ""},
      {FixMethodParameters, "(Ljava/lang/String",
       "(<error: end of string reached> <Method Signature Error: no ')'>"},
      {FixMethodParameters, "(Q[[I)V", "(<error: unknown type>, int[][])"},
      {FixPath, "a/b/c", "a.b.c"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.in);
    std::string s = c.in;
    c.function(&s);
    EXPECT_EQ(s, c.out);
  }
  // A null string has to be accepted without a crash; there is no result to compare.
  FixMethodParameters(nullptr);

  // The position moves past what was read.
  const std::string text = "[JLa/B;(I)V";
  // The text holds three types back to back: "[J" takes 2 bytes, "La/B;" 5 and "(I)V" 4, so the
  // position goes 0, 2, 7, 11 and ends at the text's length. Each call starts where the one before
  // stopped.
  int position = 0;
  EXPECT_EQ(ParseFieldType(text.data(), static_cast<int>(text.size()), &position), "long[]");
  EXPECT_EQ(position, 2);
  // The slash stays at this level. Turning it into a dot is left to the callers, as
  // PrettyPrintSignature's results above show.
  EXPECT_EQ(ParseFieldType(text.data(), static_cast<int>(text.size()), &position), "a/B");
  EXPECT_EQ(position, 7);
  EXPECT_EQ(ParseFieldType(text.data(), static_cast<int>(text.size()), &position), "void (int)");
  EXPECT_EQ(position, 11);
  // Byte 1 is 'J', not '(', so there is no parameter list to read: the result is empty and the
  // position must stay where it was.
  position = 1;
  EXPECT_EQ(ParseMethodTypeSignatureInternal(text.data(), static_cast<int>(text.size()), &position),
            "");
  EXPECT_EQ(position, 1);
  // A null buffer or a null position also gives the empty string, even with a length of 3.
  EXPECT_EQ(ParseMethodTypeSignatureInternal(nullptr, 3, &position), "");
  EXPECT_EQ(ParseMethodTypeSignatureInternal(text.data(), 3, nullptr), "");
}

TEST_CASE("Descriptors nested thousands deep are named without exhausting the stack") {
  // 2^18 is 262144 levels. A parser that called itself for every '[' would need as many stack
  // frames, so array dimensions have to be counted in a loop.
  constexpr size_t kDeep = size_t{1} << 18;
  std::string arrays = std::string(kDeep, '[') + "I";
  PrettyPrintSignature(&arrays);
  std::string ints = "int";
  for (size_t i = 0; i < kDeep; ++i) ints += "[]";
  EXPECT(arrays == ints);

  // Method types nest only in malformed text: one inside 32 others reads as a bad character.
  std::string parameters(40, '(');
  // Of the 40 parentheses, 32 open lists inside one another. The other 8 are each read as one bad
  // parameter of the innermost list, which is why the expected text has 8 errors joined by ", ".
  FixMethodParameters(&parameters);
  std::string expected(32, '(');
  for (int i = 0; i < 8; ++i) {
    if (i > 0) expected += ", ";
    expected += "<error: nested too deep>";
  }
  // No list was closed, so all 32 report their own missing ')' as the parser comes back out.
  for (int i = 0; i < 32; ++i) expected += " <Method Signature Error: no ')'>";
  EXPECT_EQ(parameters, expected);
  std::string deep_parameters(kDeep, '(');
  FixMethodParameters(&deep_parameters);
  // The first 33 characters are enough: 32 opened lists, then the '<' of the first error. The same
  // limit holds however long the run of parentheses is.
  EXPECT_EQ(deep_parameters.compare(0, 33, std::string(32, '(') + "<"), 0);
  std::string returns;
  // Here the nesting goes through return types: what follows a "()" is its return type, which is
  // again a method. The depth limit has to cover this path as well as the parameter lists.
  for (size_t i = 0; i < kDeep / 2; ++i) returns += "()";
  PrettyPrintSignature(&returns);
  EXPECT_NE(returns.find("<error: nested too deep>"), std::string::npos);
}

TEST_CASE("GetLineNumber finds the entry whose range holds the bytecode index") {
  FakeJvmti fake;
  const std::vector<jvmtiLineNumberEntry> three = {{0, 10}, {5, 11}, {9, 12}};
  const std::vector<jvmtiLineNumberEntry> late = {{3, 7}, {8, 9}};
  const std::vector<jvmtiLineNumberEntry> one = {{4, 33}};
  struct Case {
    const std::vector<jvmtiLineNumberEntry>* table;
    int64_t bci;
    int32_t line;
  } cases[] = {
      {&three, 0, 10}, {&three, 4, 10},  {&three, 5, 11}, {&three, 8, 11},
      {&three, 9, 12}, {&three, 40, 12}, {&late, 0, 7},   {&late, 1, -1},
      {&late, 3, 7},   {&late, 8, 9},    {&one, 0, 33},   {&one, 1000, 33},
  };
  for (const Case& c : cases) {
    CAPTURE(c.bci);
    FakeMethod m;
    m.lines = *c.table;
    EXPECT_EQ(GetLineNumber(fake.jvmti(), m.id(), c.bci), c.line);
  }
  // The line tables handed out by the fake must be released on the paths that find no line too.
  EXPECT_EQ(fake.deallocated, fake.allocated);

  // A method without line entries gives -1. A negative index gives the same answer but is turned
  // away before JVMTI is asked, which the unchanged call counter shows.
  FakeMethod empty;
  EXPECT_EQ(GetLineNumber(fake.jvmti(), empty.id(), 0), -1);
  const int calls = fake.line_table_calls;
  EXPECT_EQ(GetLineNumber(fake.jvmti(), empty.id(), -1), -1);
  EXPECT_EQ(fake.line_table_calls, calls);  // not asked

  // A failed release is logged and changes nothing.
  ::testing::LogRecords records({"frame_names.cc"});
  // The release now fails after the table was read. The line is still found, index 5 giving 11,
  // and 116 in the log is the number of JVMTI_ERROR_INVALID_ENVIRONMENT.
  fake.deallocate_error = JVMTI_ERROR_INVALID_ENVIRONMENT;
  FakeMethod m;
  m.lines = three;
  EXPECT_EQ(GetLineNumber(fake.jvmti(), m.id(), 5), 11);
  EXPECT_EQ(records.Take(), std::vector<std::string>{"I JVMTI error 116"});
}

// The order is the point: read the frame while JVMTI answers, keep the names, make JVMTI fail,
// then read the same frame again and expect the same five values.
TEST_CASE("Frames of an unloaded class are named from what was kept while it was loaded") {
  fakes::FakeJvmti fake;
  // Static: kept names stay for the process, so no other test's method may take this address.
  static fakes::FakeMethod method;
  method.class_signature = "Lcom/example/Gone$Inner;";
  method.source_file = "Gone.java";
  method.name = "work";
  method.signature = "(I)J";
  method.lines = {{0, 10}, {5, 11}};
  auto elements = [&](jmethodID id) {
    std::string file, class_name, name, signature;
    int line = 0;
    EXPECT(GetStackFrameElements(fake.jni(), fake.jvmti(), JVMPI_CallFrame{7, id}, &file,
                                 &class_name, &name, &signature, &line));
    return std::vector<std::string>{file, class_name, name, signature, std::to_string(line)};
  };
  const std::vector<std::string> loaded = elements(method.id());
  EXPECT_EQ(loaded, (std::vector<std::string>{"Gone.java", "com.example.Gone$Inner", "work",
                                               "(I)J", "11"}));
  // The fake takes the method's id as the class too, so this class has one method. The result
  // counts the names newly kept: 1 the first time, 0 once they are there.
  EXPECT_EQ(KeepMethodNames(fake.jvmti(), reinterpret_cast<jclass>(method.id())), 1u);
  EXPECT_EQ(KeepMethodNames(fake.jvmti(), reinterpret_cast<jclass>(method.id())), 0u);  // kept

  // The class is unloaded: every question about its method id fails so.
  method.declaring_class_error = JVMTI_ERROR_INVALID_METHODID;
  // Class, name and lines are asked for separately, so all three must fail before the kept copy is
  // the sole source left.
  method.name_error = JVMTI_ERROR_INVALID_METHODID;
  method.lines_error = JVMTI_ERROR_INVALID_METHODID;
  EXPECT_EQ(elements(method.id()), loaded);
  EXPECT_EQ(GetLineNumber(fake.jvmti(), method.id(), 0), 10);

  // A method nobody kept keeps the placeholders.
  static fakes::FakeMethod other;
  other.declaring_class_error = JVMTI_ERROR_INVALID_METHODID;
  // Just the declaring class fails here, so the method's name and signature still come from JVMTI.
  // Class and file become placeholders, and the line is -1 because this method has no line
  // entries.
  EXPECT_EQ(elements(other.id()),
            (std::vector<std::string>{"UnknownFile", "UnknownClass", "bar",
                                      "(ILjava/lang/String;)V", "-1"}));
  EXPECT_EQ(fake.deallocated, fake.allocated);
}

// The kept names last for the process, so the case runs in a process of its own.
TEST_CASE("Kept names past the limit make room by forgetting the oldest (fresh process)") {
  // The parent runs this same case by its title in a child process and checks that it passed; the
  // child skips this block and runs the body. The title is therefore written twice and both must
  // stay equal.
  if (!::testing::InFreshProcess()) {
    const ::testing::ChildResult r = ::testing::RunTestCaseInFreshProcess(
        "Kept names past the limit make room by forgetting the oldest (fresh process)");
    CAPTURE(r.output);
    EXPECT(::testing::PassedInFreshProcess(r));
    return;
  }
  fakes::FakeJvmti fake;
  // Two more than the limit, each a class of one method, kept as its class is prepared.
  std::vector<fakes::FakeMethod> methods(kMaxKeptMethods + 2);
  // Method i is named "m<i>" and has line i % 1000 + 1, so a kept entry given for the wrong method
  // would show. The vector keeps its size from here on, so the ids stay valid.
  for (size_t i = 0; i < methods.size(); ++i) {
    methods[i].name = "m" + std::to_string(i);
    methods[i].lines = {{0, static_cast<jint>(i % 1000) + 1}};
  }
  size_t added = 0;
  for (fakes::FakeMethod& method : methods) {
    added += KeepMethodNames(fake.jvmti(), reinterpret_cast<jclass>(method.id()));
  }
  // Every call must add its one method, even past the limit: a full store makes room and does not
  // refuse the newcomer.
  EXPECT_EQ(added, methods.size());

  // Every class is unloaded since.
  auto named = [&](size_t i) {
    // The errors are set just before the lookup and stay set, so from then on JVMTI can't name
    // this method and the answer comes from the kept names or is a placeholder.
    fakes::FakeMethod& method = methods[i];
    method.declaring_class_error = JVMTI_ERROR_INVALID_METHODID;
    method.name_error = JVMTI_ERROR_INVALID_METHODID;
    method.lines_error = JVMTI_ERROR_INVALID_METHODID;
    std::string file, class_name, name, signature;
    int line = 0;
    EXPECT(GetStackFrameElements(fake.jni(), fake.jvmti(), JVMPI_CallFrame{0, method.id()}, &file,
                                 &class_name, &name, &signature, &line));
    return class_name + "." + name + ":" + std::to_string(line);
  };
  // The two kept first made room for the last two.
  EXPECT_EQ(named(0), "UnknownClass.UnknownMethodID:-1");
  EXPECT_EQ(named(1), "UnknownClass.UnknownMethodID:-1");
  // With two more methods than the limit, 0 and 1 were forgotten and 2 is the oldest still kept.
  // Its line is 2 % 1000 + 1 = 3.
  EXPECT_EQ(named(2), "com.example.Foo.m2:3");
  const size_t last = methods.size() - 1;
  EXPECT_EQ(named(last), "com.example.Foo.m" + std::to_string(last) + ":" +
                             std::to_string(last % 1000 + 1));
  EXPECT_EQ(named(last - 1), "com.example.Foo.m" + std::to_string(last - 1) + ":" +
                                 std::to_string((last - 1) % 1000 + 1));
  // GetLineNumber falls back on the same kept entries, and it loses the forgotten ones as well:
  // method 1 gives -1.
  EXPECT_EQ(GetLineNumber(fake.jvmti(), methods[last - 1].id(), 0),
            static_cast<int32_t>((last - 1) % 1000 + 1));
  EXPECT_EQ(GetLineNumber(fake.jvmti(), methods[1].id(), 0), -1);
  // A class prepared again keeps nothing twice.
  EXPECT_EQ(KeepMethodNames(fake.jvmti(), reinterpret_cast<jclass>(methods[last].id())), 0u);
  // Method 2 is next in line to be forgotten. Had the repeated class been stored a second time,
  // this name would be gone.
  EXPECT_EQ(named(2), "com.example.Foo.m2:3");
}

// Those reports come once a process, so the case runs in a process of its own.
TEST_CASE("Frame elements: class names, placeholders and the once-only reports (fresh process)") {
  if (!::testing::InFreshProcess()) {
    const ::testing::ChildResult r = ::testing::RunTestCaseInFreshProcess(
        "Frame elements: class names, placeholders and the once-only reports (fresh process)");
    CAPTURE(r.output);
    EXPECT(::testing::PassedInFreshProcess(r));
    return;
  }
  FakeJvmti fake;
  ::testing::LogRecords records({"frame_names.cc"});
  struct Case {
    std::string what;
    FakeMethod method;
    std::vector<std::string> expected;  // file, class, method, signature, line
    std::vector<std::string> logs;
  };
  // Builds a method with two line entries and applies one change to it. Frames are read at index
  // 7, past the second entry's start at 6, so the line is 21 wherever the table can be read.
  auto with = [](auto edit) {
    FakeMethod m;
    m.lines = {{0, 20}, {6, 21}};
    edit(&m);
    return m;
  };
  // The order of the cases matters. The missing line table is logged at its first occurrence and
  // must be silent at the next, and the last case has to follow the one that uses up the report
  // about method names.
  Case cases[] = {
      {"plain",
       with([](FakeMethod*) {}),
       {"Foo.java", "com.example.Foo", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      {"nested class",
       with([](FakeMethod* m) { m->class_signature = "Lcom/example/Foo$Bar;"; }),
       {"Foo.java", "com.example.Foo$Bar", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      {"array class",
       with([](FakeMethod* m) { m->class_signature = "[I"; }),
       {"Foo.java", "[I", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      {"object array class",
       with([](FakeMethod* m) { m->class_signature = "[Ljava/lang/String;"; }),
       {"Foo.java", "Ljava.lang.String", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      // JVMTI's modified UTF-8 (U+1D49E as two surrogates, U+0000 as C0 80) becomes UTF-8;
      // letters of two and three bytes are the same in both.
      {"names outside ASCII",
       with([](FakeMethod* m) {
         // The two surrogates are D835 and DC9E, three bytes each. Joined they give 0x10000 +
         // (0x35 << 10) + 0x9E = 0x1D49E, which UTF-8 writes as the four bytes F0 9D 92 9E.
         m->class_signature = "Lp\xC3\xA9/\xED\xA0\xB5\xED\xB2\x9E;";
         m->source_file = "\xED\xA0\xB5\xED\xB2\x9E.java";
         m->name = "\xE6\x97\xA5\xED\xA0\xB5\xED\xB2\x9E";
         // The signature is converted to UTF-8 but keeps its descriptor form, slashes included; of
         // these outputs it is the class name that is dotted.
         m->signature = "(L\xED\xA0\xB5\xED\xB2\x9E;Ljava/lang/String;)V";
       }),
       {"\xF0\x9D\x92\x9E.java", "p\xC3\xA9.\xF0\x9D\x92\x9E", "\xE6\x97\xA5\xF0\x9D\x92\x9E",
        "(L\xF0\x9D\x92\x9E;Ljava/lang/String;)V", "21"},
       {}},
      {"no source file",
       with([](FakeMethod* m) { m->source_file_error = JVMTI_ERROR_ABSENT_INFORMATION; }),
       {"UnknownFile", "com.example.Foo", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      {"no class signature",
       with([](FakeMethod* m) { m->class_signature_error = JVMTI_ERROR_INVALID_CLASS; }),
       {"Foo.java", "UnknownClass", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      {"no declaring class",
       with([](FakeMethod* m) { m->declaring_class_error = JVMTI_ERROR_INVALID_METHODID; }),
       {"UnknownFile", "UnknownClass", "bar", "(ILjava/lang/String;)V", "21"},
       {}},
      {"no line table, reported once",
       with([](FakeMethod* m) { m->lines_error = JVMTI_ERROR_ABSENT_INFORMATION; }),
       {"Foo.java", "com.example.Foo", "bar", "(ILjava/lang/String;)V", "-1"},
       {"I No line number information was found in your bytecode. Some monitoring interfaces "
        "may report -1 for line numbers."}},
      {"no line table again",
       with([](FakeMethod* m) { m->lines_error = JVMTI_ERROR_ABSENT_INFORMATION; }),
       {"Foo.java", "com.example.Foo", "bar", "(ILjava/lang/String;)V", "-1"},
       {}},
      {"the VM's end, not reported",
       with([](FakeMethod* m) { m->name_error = JVMTI_ERROR_WRONG_PHASE; }),
       {"Foo.java", "com.example.Foo", "UnknownMethod", "", "21"},
       {}},
      {"unexpected method-name error, reported once",
       with([](FakeMethod* m) { m->name_error = JVMTI_ERROR_INVALID_CLASS; }),
       {"Foo.java", "com.example.Foo", "UnknownMethod", "", "21"},
       {"E Unexpected JVMTI error 21 in GetMethodName"}},
      {"an unloaded class's method after the report",
       with([](FakeMethod* m) { m->name_error = JVMTI_ERROR_INVALID_METHODID; }),
       {"Foo.java", "com.example.Foo", "UnknownMethodID", "", "21"},
       {}},
  };
  // By reference, because the method's id must refer to the object in the table while the lookup
  // runs.
  for (Case& c : cases) {
    CAPTURE(c.what);
    // The outputs start with values no case expects, so one that the call forgot to set would be
    // noticed.
    std::string file = "x", class_name = "x", method = "x", signature = "x";
    int line = 99;
    const int deleted = fake.deleted_refs;
    EXPECT(GetStackFrameElements(fake.jni(), fake.jvmti(), JVMPI_CallFrame{7, c.method.id()}, &file,
                                 &class_name, &method, &signature, &line));
    EXPECT_EQ((std::vector<std::string>{file, class_name, method, signature, std::to_string(line)}),
              c.expected);
    EXPECT_EQ(records.Take(), c.logs);
    // The reference to the declaring class must be deleted exactly once when JVMTI gave one, and
    // nothing may be deleted when that question failed.
    EXPECT_EQ(fake.deleted_refs,
              deleted + (c.method.declaring_class_error == JVMTI_ERROR_NONE ? 1 : 0));
    EXPECT_EQ(fake.deallocated, fake.allocated);
  }

  // Without a line output no line is computed; without JVMTI, placeholders and false.
  FakeMethod m;
  std::string file, class_name, method, signature = "x";
  const int calls = fake.line_table_calls;
  // This overload is given the class by its caller and needs no JNI environment. With a null line
  // output the line table must not be asked for, which the counter confirms.
  EXPECT(GetStackFrameElements(fake.jvmti(), JVMPI_CallFrame{0, m.id()},
                               reinterpret_cast<jclass>(&m), &file, &class_name, &method,
                               &signature, nullptr));
  EXPECT_EQ(fake.line_table_calls, calls);
  int line = 5;
  // Even on failure the outputs are overwritten: the signature is emptied and the line goes from 5
  // to 0, not to the -1 that stands for an unknown line elsewhere.
  EXPECT_FALSE(GetStackFrameElements(fake.jni(), nullptr, JVMPI_CallFrame{0, m.id()}, &file,
                                     &class_name, &method, &signature, &line));
  EXPECT_EQ((std::vector<std::string>{file, class_name, method, signature, std::to_string(line)}),
            (std::vector<std::string>{"UnknownFile", "UnknownClass", "UnknownMethod", "", "0"}));
  // The loop took its records case by case, so this covers the last two calls: neither may log.
  EXPECT_EQ(records.Take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace javaprofiler
}  // namespace vornel
