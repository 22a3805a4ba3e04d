// The interpreter on bytecode no Java compiler emits, written byte by byte: refused instructions,
// switch tables with duplicate keys or cut off by the end of the code, stores and returns of values
// outside their declared type, stores of a wrong class, and handlers that cannot match.
#include <jni.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_bytes_writer.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_interpreter.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_test_supervisor.h"

namespace zuraradi::zuvo::vuredodu {
namespace {

using testing::ClassBytes;
using testing::ClassFileCode;
using testing::ClassFileU2;
using testing::ClassFileU4;
using testing::ScopedLocalFrame;
using testing::VureDoduTestSupervisor;

// Room for a local reference to every class the test JVM has loaded (the indexer lists them).
constexpr int kVbcLoadedClasses = 8192;
constexpr int kVbcMajorVersion = 49;
constexpr int kVbcStatic = 0x0009;
constexpr char kVbcClass[] = "com/vornel/zuvotest/vuredodu/HandMade";
constexpr char kVbcMethodName[] = "com.vornel.zuvotest.vuredodu.HandMade.m";
constexpr char kVbcHolder[] = "com/vornel/zuvotest/vuredodu/Holder";
constexpr char kVbcOps[] = "com/vornel/zuvotest/vuredodu/Ops";

// Array type codes of newarray.
constexpr int kVbcBooleanArray = 4;
constexpr int kVbcCharArray = 5;
constexpr int kVbcByteArray = 8;
constexpr int kVbcShortArray = 9;
constexpr int kVbcLongArray = 11;

// The test JVM with the classes that hand-made code names loaded and initialised before the
// indexer lists the loaded classes.
class HandMadeFixture {
 public:
  HandMadeFixture() : frame_(kVbcLoadedClasses) {
    testing::DebuggerTestEnv();
    for (const char* name : {kVbcHolder, kVbcOps}) {
      jclass cls = jni()->FindClass(name);
      REQUIRE(cls != nullptr);
      // Initialised, as a class whose instances interpreted code creates must be.
      JavaClass class_class;
      REQUIRE(class_class.FindWithJNI("java/lang/Class"));
      std::string dotted = name;
      for (char& c : dotted) c = c == '/' ? '.' : c;
      JniLocalRef text = JniToJavaString(dotted);
      JniLocalRef initialised(jni()->CallStaticObjectMethod(
          class_class.get(),
          class_class.GetStaticMethod(
              "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;"),
          text.get(), JNI_TRUE, GetSystemClassLoader()));
      REQUIRE_FALSE(jni()->ExceptionCheck());
      REQUIRE(initialised != nullptr);
      classes_.push_back(cls);
    }
    indexer_.Initialize();
  }
  ~HandMadeFixture() {
    files_.clear();
    indexer_.Cleanup();
  }

  jclass holder() const { return classes_[0]; }

  // Parses `bytes` (a class named kVbcClass) and returns its method `m` of `descriptor`.
  const ClassFile::Method* Parse(ClassBytes* bytes, const std::string& descriptor, bool is_static) {
    auto file = std::make_unique<ClassFile>(&indexer_, bytes->Build(kVbcMajorVersion, kVbcClass));
    REQUIRE(file->Initialize());
    const ClassFile::Method* method = file->FindMethod(is_static, "m", descriptor);
    REQUIRE(method != nullptr);
    files_.push_back(std::move(file));
    return method;
  }

  // A class with the one static method m of `descriptor` and `code`.
  const ClassFile::Method* Static(const std::string& descriptor, const std::string& code,
                                  int max_stack = 4, int max_locals = 2) {
    ClassBytes bytes;
    bytes.Method(kVbcStatic, "m", descriptor, code, {}, max_stack, max_locals);
    return Parse(&bytes, descriptor, true);
  }

 private:
  ScopedLocalFrame frame_;
  JvmClassIndexer indexer_;
  std::vector<jclass> classes_;
  std::vector<std::unique_ptr<ClassFile>> files_;
};

// The outcome as text: "<int>3", "throws Ljava/lang/ArithmeticException;", or
// "error <format> [<parameters>...]" with the parameters of user messages.
std::string VbcDescribe(const MethodCallResult& result) {
  switch (result.type()) {
    case MethodCallResult::Type::Success:
      return result.return_value().ToString(false);
    case MethodCallResult::Type::JavaException: {
      jobject exception = nullptr;
      result.return_value().get(&exception);
      return "throws " + GetObjectClassSignature(exception);
    }
    case MethodCallResult::Type::Error: {
      std::string text = "error " + result.error().format;
      for (const std::string& p : result.error().parameters) text += " [" + p + "]";
      return text;
    }
  }
  return "?";
}

std::string VbcRun(const ClassFile::Method* method, const std::vector<JVariant>& args = {},
                   VureDoduTestSupervisor* supervisor = nullptr) {
  VureDoduTestSupervisor own;
  return VbcDescribe((supervisor != nullptr ? supervisor : &own)->Run(method, nullptr, args));
}

// An internal error checked whole: the message and its own parameters exactly, the method name,
// the source file and line by pattern, and the one-frame call stack at `offset`.
void ExpectVbcInternalError(const MethodCallResult& result, const std::string& format,
                            const std::vector<std::string>& parameters, int offset) {
  REQUIRE(result.type() == MethodCallResult::Type::Error);
  const size_t n = parameters.size();
  EXPECT_EQ(result.error().format, "Internal error executing $" + std::to_string(n) + " at $" +
                                       std::to_string(n + 1) + ":$" + std::to_string(n + 2) +
                                       ": " + format + ", call stack:\n$" +
                                       std::to_string(n + 3));
  const std::vector<std::string>& p = result.error().parameters;
  REQUIRE_EQ(p.size(), n + 4);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(p[i], parameters[i]);
  EXPECT_EQ(p[n], kVbcMethodName);
  EXPECT(std::regex_match(p[n + 1], std::regex("vuredodu_[a-z_]+\\.cc")));
  EXPECT(std::regex_match(p[n + 2], std::regex("[1-9][0-9]*")));
  EXPECT_EQ(p[n + 3], std::string(kVbcMethodName) + "@" + std::to_string(offset));
}

TEST_CASE("Refused instructions end the run with their name, counted by the quota (JVM)") {
  HandMadeFixture fixture;
  struct Case {
    const char* what;
    std::vector<int> code;
    const char* name;
    int64_t instructions;  // asked of the supervisor, the refused one included
  };
  const std::vector<Case> cases = {
      {"jsr", {0xa8, 0x00, 0x04, 0xb1, 0x4b, 0xb1}, "JSR", 1},
      {"ret", {0x01, 0x4b, 0xa9, 0x00, 0xb1}, "RET", 3},
      {"wide ret", {0x01, 0x4b, 0xc4, 0xa9, 0x00, 0x00, 0xb1}, "RET", 3},
      {"goto_w", {0x00, 0xc8, 0x00, 0x00, 0x00, 0x04, 0xb1}, "200", 2},
      {"jsr_w", {0xc9, 0x00, 0x00, 0x00, 0x05, 0xb1}, "201", 1},
      {"breakpoint", {0x00, 0xca, 0xb1}, "202", 2},
      {"unassigned 203", {0xcb, 0xb1}, "203", 1},
      {"impdep1", {0xfe, 0xb1}, "254", 1},
      {"impdep2", {0xff, 0xb1}, "255", 1},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    VureDoduTestSupervisor supervisor;
    EXPECT_EQ(VbcRun(fixture.Static("()V", ClassFileCode(c.code)), {}, &supervisor),
              std::string("error ") + OpcodeNotSupported + " [" + kVbcMethodName + "] [" +
                  c.name + "]");
    EXPECT_EQ(supervisor.instructions, c.instructions);
  }

  // multianewarray names a pool class; it is refused whatever the dimensions.
  ClassBytes bytes;
  const int matrix = bytes.Class("[[I");
  bytes.Method(kVbcStatic, "m", "()Ljava/lang/Object;",
               ClassFileCode({0x05, 0x06, 0xc5}) + ClassFileU2(matrix) + ClassFileCode({2, 0xb0}));
  VureDoduTestSupervisor supervisor;
  EXPECT_EQ(VbcRun(fixture.Parse(&bytes, "()Ljava/lang/Object;", true), {}, &supervisor),
            std::string("error ") + OpcodeNotSupported + " [" + kVbcMethodName +
                "] [MULTIANEWARRAY]");
  EXPECT_EQ(supervisor.instructions, 3);
  EXPECT(supervisor.created.empty());
}

// Code of a static (I)I method: three return blocks reached only from a switch at offset 11 that
// the caller appends: 3 returns 1, 5 returns 2, 7 returns 99.
std::string VbcSwitchPrologue() {
  return ClassFileCode({0xa7, 0x00, 0x0a,          // 0: goto 10
                        0x04, 0xac,                // 3: iconst_1, ireturn
                        0x05, 0xac,                // 5: iconst_2, ireturn
                        0x10, 99, 0xac,            // 7: bipush 99, ireturn
                        0x1a});                    // 10: iload_0, then the switch at 11
}

TEST_CASE("A tableswitch entry cut off by the end of the code takes the default (JVM)") {
  HandMadeFixture fixture;
  // low 0, high 3: entries 0 and 1 whole, entry 2 half present, entry 3 past the end. Offset 12
  // is aligned, so no padding follows the opcode.
  const std::string code = VbcSwitchPrologue() + ClassFileCode({0xaa}) + ClassFileU4(7 - 11) +
                           ClassFileU4(0) + ClassFileU4(3) + ClassFileU4(3 - 11) +
                           ClassFileU4(5 - 11) + ClassFileCode({0xff, 0xff});
  const ClassFile::Method* method = fixture.Static("(I)I", code);
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 1}, {1, 2}, {2, 99}, {3, 99}, {-1, 99}, {4, 99}, {INT32_MIN, 99}, {INT32_MAX, 99}};
  for (const auto& [key, expected] : cases) {
    CAPTURE(key);
    EXPECT_EQ(VbcRun(method, {JVariant::Int(key)}), "<int>" + std::to_string(expected));
  }
}

TEST_CASE("Switch targets past the int range wrap and end the run unread (JVM)") {
  HandMadeFixture fixture;
  // Jump offsets that overflow when added to the switch's offset 11.
  const int32_t far = INT32_MAX - 5;
  const int32_t wrapped = static_cast<int32_t>(11u + static_cast<uint32_t>(far));
  const std::string table = VbcSwitchPrologue() + ClassFileCode({0xaa}) + ClassFileU4(far) +
                            ClassFileU4(0) + ClassFileU4(0) + ClassFileU4(far);
  const std::string lookup = VbcSwitchPrologue() + ClassFileCode({0xab}) + ClassFileU4(far) +
                             ClassFileU4(1) + ClassFileU4(0) + ClassFileU4(far);
  for (const std::string& code : {table, lookup}) {
    for (int32_t key : {0, 1}) {  // the entry, then the default
      CAPTURE(key);
      VureDoduTestSupervisor supervisor;
      ExpectVbcInternalError(
          supervisor.Run(fixture.Static("(I)I", code), nullptr, {JVariant::Int(key)}),
          "failed to read instruction at offset $0", {std::to_string(wrapped)}, wrapped);
    }
  }
}

TEST_CASE("A lookupswitch with duplicate keys takes the first pair in table order (JVM)") {
  HandMadeFixture fixture;
  // Pairs in table order, unsorted: 5 -> 3, 5 -> 5, -1 -> 5, 7 -> 3; and a half pair cut off.
  const std::string code = VbcSwitchPrologue() + ClassFileCode({0xab}) + ClassFileU4(7 - 11) +
                           ClassFileU4(5) + ClassFileU4(5) + ClassFileU4(3 - 11) +
                           ClassFileU4(5) + ClassFileU4(5 - 11) + ClassFileU4(-1) +
                           ClassFileU4(5 - 11) + ClassFileU4(7) + ClassFileU4(3 - 11) +
                           ClassFileU4(8);
  const ClassFile::Method* method = fixture.Static("(I)I", code);
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {5, 1}, {-1, 2}, {7, 1}, {8, 99}, {0, 99}, {INT32_MIN, 99}};
  for (const auto& [key, expected] : cases) {
    CAPTURE(key);
    EXPECT_EQ(VbcRun(method, {JVariant::Int(key)}), "<int>" + std::to_string(expected));
  }
}

TEST_CASE("Narrow array stores keep the bits of their element type (JVM)") {
  HandMadeFixture fixture;
  struct Case {
    int type_code;
    int store;
    int load;
    int32_t value;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {kVbcByteArray, 0x54, 0x33, 257, 1},
      {kVbcByteArray, 0x54, 0x33, 255, -1},
      {kVbcByteArray, 0x54, 0x33, -129, 127},
      {kVbcBooleanArray, 0x54, 0x33, 257, 1},
      {kVbcBooleanArray, 0x54, 0x33, 2, 0},  // a boolean keeps the lowest bit, as the JVM does
      {kVbcBooleanArray, 0x54, 0x33, 3, 1},
      {kVbcCharArray, 0x55, 0x34, -1, 65535},
      {kVbcCharArray, 0x55, 0x34, 0x12345, 0x2345},
      {kVbcShortArray, 0x56, 0x35, 0xffff, -1},
      {kVbcShortArray, 0x56, 0x35, 0x18000, -32768},
  };
  for (const Case& c : cases) {
    CAPTURE(c.type_code);
    CAPTURE(c.value);
    // new T[1]; a[0] = (int) arg; return a[0];
    const std::string code = ClassFileCode({0x04, 0xbc, c.type_code, 0x59, 0x03, 0x1a, c.store,
                                            0x03, c.load, 0xac});
    VureDoduTestSupervisor supervisor;
    EXPECT_EQ(VbcRun(fixture.Static("(I)I", code), {JVariant::Int(c.value)}, &supervisor),
              "<int>" + std::to_string(c.expected));
    EXPECT_EQ(supervisor.array_questions, 1);
  }
}

TEST_CASE("Int returns narrow to the declared type; a boolean is true for any non-zero (JVM)") {
  HandMadeFixture fixture;
  struct Case {
    const char* descriptor;
    int32_t value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"(I)Z", 2, "<boolean>true"},
      {"(I)Z", 256, "<boolean>true"},
      {"(I)Z", 0, "<boolean>false"},
      {"(I)B", 200, JVariant::Byte(-56).ToString(false)},
      {"(I)C", -1, JVariant::Char(65535).ToString(false)},
      {"(I)S", 40000, JVariant::Short(-25536).ToString(false)},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.descriptor));
    CAPTURE(c.value);
    EXPECT_EQ(VbcRun(fixture.Static(c.descriptor, ClassFileCode({0x1a, 0xac})),
                     {JVariant::Int(c.value)}),
              c.expected);
  }
  // A long returned from an int method.
  VureDoduTestSupervisor supervisor;
  ExpectVbcInternalError(
      supervisor.Run(fixture.Static("()I", ClassFileCode({0x0a, 0xad})), nullptr, {}),
      "bad return type $0 (expected $1)", {"long", "int"}, 1);
}

TEST_CASE("Stack shuffles move a long as one value of two cells (JVM)") {
  HandMadeFixture fixture;
  // Each code shuffles, drops the top copy and subtracts what is left, so a shuffle that moved
  // the cells of a long apart or in the wrong order gives another difference (or a type error).
  struct Case {
    const char* what;
    const char* descriptor;
    std::vector<int> code;
    std::vector<JVariant> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // iload_2, lload_0 | int, long -> dup_x2 -> int, long, int; pop, l2i, isub: int - (int)long
      {"dup_x2, an int over a long", "(JI)I",
       {0x1e, 0x1c, 0x5b, 0x57, 0x88, 0x64, 0xac}, {JVariant::Long(10), JVariant::Int(3)},
       JVariant::Int(-7).ToString(false)},
      // int, long -> dup2_x1 -> long, int, long; pop2, i2l, lsub: long - int
      {"dup2_x1, a long over an int", "(JI)J",
       {0x1c, 0x1e, 0x5d, 0x58, 0x85, 0x65, 0xad}, {JVariant::Long(10), JVariant::Int(3)},
       JVariant::Long(7).ToString(false)},
      // long a, long b -> dup2_x2 -> b, a, b; pop2, lsub: b - a
      {"dup2_x2, a long over a long", "(JJ)J",
       {0x1e, 0x20, 0x5e, 0x58, 0x65, 0xad}, {JVariant::Long(10), JVariant::Long(3)},
       JVariant::Long(-7).ToString(false)},
      // int 3, int 4, long -> dup2_x2 -> long, 3, 4, long; pop2, isub, i2l, lsub: long - (3 - 4)
      {"dup2_x2, a long over two ints", "(J)J",
       {0x06, 0x07, 0x1e, 0x5e, 0x58, 0x64, 0x85, 0x65, 0xad}, {JVariant::Long(10)},
       JVariant::Long(11).ToString(false)},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    EXPECT_EQ(VbcRun(fixture.Static(c.descriptor, ClassFileCode(c.code), 8, 4), c.args),
              c.expected);
  }
}

TEST_CASE("putfield of a wrong class writes nothing; a boolean field keeps the lowest bit (JVM)") {
  HandMadeFixture fixture;
  const char* kName = "Ljava/lang/String;";
  jfieldID name_id = jni()->GetFieldID(fixture.holder(), "name", kName);
  jfieldID flag_id = jni()->GetFieldID(fixture.holder(), "flag", "Z");
  REQUIRE(name_id != nullptr);
  REQUIRE(flag_id != nullptr);

  // A target that is not a Holder: refused before the supervisor is asked.
  {
    ClassBytes bytes;
    const int name = bytes.Fieldref(kVbcHolder, "name", kName);
    bytes.Method(kVbcStatic, "m", "(Ljava/lang/Object;)V",
                 ClassFileCode({0x2a, 0x01, 0xb5}) + ClassFileU2(name) + ClassFileCode({0xb1}));
    const ClassFile::Method* method = fixture.Parse(&bytes, "(Ljava/lang/Object;)V", true);
    JniLocalRef text = JniToJavaString("text");
    VureDoduTestSupervisor supervisor;
    ExpectVbcInternalError(supervisor.Run(method, nullptr, {JVariant::BorrowedRef(text.get())}),
                           "object on stack ($0) is not an instance of $1",
                           {"java.lang.String", "com.vornel.zuvotest.vuredodu.Holder"}, 2);
    EXPECT_EQ(supervisor.field_questions, 0);
  }

  // A new Holder given a value of its own class, then of a wrong class (an Ops).
  for (bool wrong_class : {false, true}) {
    CAPTURE(wrong_class);
    ClassBytes bytes;
    const int holder = bytes.Class(kVbcHolder);
    const int ops = bytes.Class(kVbcOps);
    const int text = bytes.String("text");
    const int name = bytes.Fieldref(kVbcHolder, "name", kName);
    std::string code = ClassFileCode({0xbb}) + ClassFileU2(holder) + ClassFileCode({0x59});
    code += wrong_class ? ClassFileCode({0xbb}) + ClassFileU2(ops)
                        : ClassFileCode({0x12, text});  // 4: new Ops, or ldc "text"
    code += ClassFileCode({0xb5}) + ClassFileU2(name) + ClassFileCode({0xb0});
    bytes.Method(kVbcStatic, "m", "()Ljava/lang/Object;", code);
    VureDoduTestSupervisor supervisor;
    const MethodCallResult result =
        supervisor.Run(fixture.Parse(&bytes, "()Ljava/lang/Object;", true), nullptr, {});
    REQUIRE_FALSE(supervisor.created.empty());
    jobject created = nullptr;
    REQUIRE(supervisor.created[0].get(&created));
    JniLocalRef stored(jni()->GetObjectField(created, name_id));
    if (wrong_class) {
      ExpectVbcInternalError(result, "new value ($0) is not an instance of $1",
                             {"com.vornel.zuvotest.vuredodu.Ops", "java.lang.String"}, 7);
      EXPECT(stored == nullptr);
      EXPECT_EQ(supervisor.field_questions, 0);
    } else {
      REQUIRE(result.type() == MethodCallResult::Type::Success);
      EXPECT_EQ(JniToNativeString(stored.get()), "text");
      EXPECT_EQ(supervisor.field_questions, 1);
    }
  }

  // h = new Holder; h.flag = (int) arg; return h.flag.
  for (const auto& [value, expected] : std::vector<std::pair<int32_t, int32_t>>{
           {2, 0}, {3, 1}, {257, 1}, {1, 1}, {0, 0}, {-2, 0}}) {
    CAPTURE(value);
    ClassBytes bytes;
    const int holder = bytes.Class(kVbcHolder);
    const int flag = bytes.Fieldref(kVbcHolder, "flag", "Z");
    const std::string code = ClassFileCode({0xbb}) + ClassFileU2(holder) +
                             ClassFileCode({0x59, 0x59, 0x1a, 0xb5}) + ClassFileU2(flag) +
                             ClassFileCode({0xb4}) + ClassFileU2(flag) + ClassFileCode({0xac});
    bytes.Method(kVbcStatic, "m", "(I)I", code, {}, 4, 1);
    EXPECT_EQ(VbcRun(fixture.Parse(&bytes, "(I)I", true), {JVariant::Int(value)}),
              "<int>" + std::to_string(expected));
  }
}

TEST_CASE("Handlers: an unloaded catch class is skipped, the handler gets one cell (JVM)") {
  HandMadeFixture fixture;
  ClassBytes bytes;
  const int never = bytes.Class("com/vornel/zuvotest/vuredodu/NeverLoaded");
  const int arithmetic = bytes.Class("java/lang/ArithmeticException");
  // 0: two cells left under an idiv by zero at 4; the handler at 7 pops the exception and then
  // needs the whole stack of four cells: with anything left below, it would overflow.
  const std::string code = ClassFileCode({0x08, 0x08, 0x04, 0x03, 0x6c, 0xac, 0x00,  // 0..6
                                          0x57, 0x04, 0x04, 0x04, 0x04,              // 7: pop, 4x1
                                          0x60, 0x60, 0x60, 0xac,                    // 12: sum
                                          0x10, 42, 0xac});                          // 16: 42
  bytes.Method(kVbcStatic, "m", "()I", code, {{0, 6, 16, never}, {0, 6, 7, arithmetic}}, 4, 0);
  EXPECT_EQ(VbcRun(fixture.Parse(&bytes, "()I", true)), "<int>4");

  // No entry matches: the exception is the result.
  ClassBytes unmatched;
  const int only_never = unmatched.Class("com/vornel/zuvotest/vuredodu/NeverLoaded");
  unmatched.Method(kVbcStatic, "m", "()I", code, {{0, 6, 16, only_never}}, 4, 0);
  EXPECT_EQ(VbcRun(fixture.Parse(&unmatched, "()I", true)),
            "throws Ljava/lang/ArithmeticException;");
}

TEST_CASE("Code that cannot be read and wide increments (JVM)") {
  HandMadeFixture fixture;
  // A method without code.
  ClassBytes bytes;
  bytes.Method(kVbcStatic, "m", "()V");
  VureDoduTestSupervisor supervisor;
  ExpectVbcInternalError(supervisor.Run(fixture.Parse(&bytes, "()V", true), nullptr, {}),
                         "failed to read instruction at offset $0", {"0"}, 0);
  // Running off the end of the code.
  VureDoduTestSupervisor off_end;
  ExpectVbcInternalError(off_end.Run(fixture.Static("()V", ClassFileCode({0x00})), nullptr, {}),
                         "failed to read instruction at offset $0", {"1"}, 1);
  // A branch before the start of the code.
  VureDoduTestSupervisor before_start;
  ExpectVbcInternalError(
      before_start.Run(fixture.Static("()V", ClassFileCode({0x00, 0xa7, 0xff, 0x9c})), nullptr,
                       {}),
      "failed to read instruction at offset $0", {"-99"}, -99);
  // wide iinc 0 by -300, then by 32767.
  const std::string code = ClassFileCode({0xc4, 0x84, 0x00, 0x00}) + ClassFileU2(-300) +
                           ClassFileCode({0xc4, 0x84, 0x00, 0x00}) + ClassFileU2(32767) +
                           ClassFileCode({0x1a, 0xac});
  const ClassFile::Method* method = fixture.Static("(I)I", code);
  EXPECT_EQ(VbcRun(method, {JVariant::Int(1000)}), "<int>" + std::to_string(1000 - 300 + 32767));
  EXPECT_EQ(VbcRun(method, {JVariant::Int(INT32_MAX)}),
            "<int>" + std::to_string(static_cast<int32_t>(
                          static_cast<uint32_t>(INT32_MAX) - 300u + 32767u)));
}

// The opcodes that have a wide form: the loads, the stores, iinc and ret.
bool VbcWidenable(int opcode) {
  return (opcode >= 0x15 && opcode <= 0x19) || (opcode >= 0x36 && opcode <= 0x3a) ||
         opcode == 0x84 || opcode == 0xa9;
}

TEST_CASE("wide before any other opcode does not read, whatever its operands name (JVM)") {
  HandMadeFixture fixture;
  const std::string failed = "failed to read instruction at offset $0";
  for (int opcode = 0; opcode < 256; ++opcode) {
    CAPTURE(opcode);
    // iconst_1, iconst_1, then at offset 2 wide <opcode> naming a method entry as its index, a
    // few more bytes for the longer forms, and ireturn.
    ClassBytes bytes;
    const int entry = bytes.Methodref(kVbcOps, "idiv", "(II)I");
    const std::string code = ClassFileCode({0x04, 0x04, 0xc4, opcode}) + ClassFileU2(entry) +
                             ClassFileCode({0x00, 0x01, 0x00, 0x00, 0xac});
    bytes.Method(kVbcStatic, "m", "()I", code, {}, 4, entry + 2);
    VureDoduTestSupervisor supervisor;
    supervisor.AllowDirectCalls(std::string("L") + kVbcOps + ";");
    const MethodCallResult result = supervisor.Run(fixture.Parse(&bytes, "()I", true), nullptr, {});
    EXPECT_EQ(supervisor.direct_calls, 0);
    if (VbcWidenable(opcode)) {
      // Decoded: whatever it does to the locals, it is not an unreadable instruction.
      const bool unreadable = result.type() == MethodCallResult::Type::Error &&
                              result.error().format.find(failed) != std::string::npos;
      EXPECT_FALSE(unreadable);
      continue;
    }
    ExpectVbcInternalError(result, failed, {"2"}, 2);
    EXPECT_EQ(supervisor.instructions, 3);
  }

  // An invoke decoded just before leaves its entry behind; a wide invoke of it still does not
  // read, and the method does not run again.
  ClassBytes stale;
  const int idiv = stale.Methodref(kVbcOps, "idiv", "(II)I");
  const std::string code = ClassFileCode({0x04, 0x04, 0xb8}) + ClassFileU2(idiv) +
                           ClassFileCode({0x04, 0xc4, 0xb8}) + ClassFileU2(idiv) +
                           ClassFileCode({0xac});
  stale.Method(kVbcStatic, "m", "()I", code, {}, 4, 0);
  VureDoduTestSupervisor supervisor;
  supervisor.AllowDirectCalls(std::string("L") + kVbcOps + ";");
  ExpectVbcInternalError(supervisor.Run(fixture.Parse(&stale, "()I", true), nullptr, {}), failed,
                         {"6"}, 6);
  EXPECT_EQ(supervisor.direct_calls, 1);
}

TEST_CASE("A field instruction of the other kind than the field it names does not run (JVM)") {
  HandMadeFixture fixture;
  // Ops has the instance field count and the static field shared (5). The argument is an Ops.
  const std::string kOpsArgument = std::string("(L") + kVbcOps + ";)I";
  jclass ops = jni()->FindClass(kVbcOps);
  REQUIRE(ops != nullptr);
  JniLocalRef object(jni()->AllocObject(ops));
  const std::vector<JVariant> args = {JVariant::BorrowedRef(object.get())};
  struct Case {
    const char* what;
    int opcode;
    const char* field;
    std::vector<int> before;
    std::vector<int> after;
    const char* expected_kind;  // the internal error's format, or null for a value
  };
  const Case cases[] = {
      {"getstatic of an instance field", 0xb2, "count", {}, {0xac}, "field $0 of $1 is not static"},
      {"putstatic of an instance field", 0xb3, "count", {0x04}, {0x03, 0xac},
       "field $0 of $1 is not static"},
      {"getfield of a static field", 0xb4, "shared", {0x2a}, {0xac}, "field $0 of $1 is static"},
      {"putfield of a static field", 0xb5, "shared", {0x2a, 0x04}, {0x03, 0xac},
       "field $0 of $1 is static"},
      {"getstatic of a static field", 0xb2, "shared", {}, {0xac}, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    ClassBytes bytes;
    const int entry = bytes.Fieldref(kVbcOps, c.field, "I");
    const std::string code = ClassFileCode(c.before) + ClassFileCode({c.opcode}) +
                             ClassFileU2(entry) + ClassFileCode(c.after);
    bytes.Method(kVbcStatic, "m", kOpsArgument, code, {}, 2, 1);
    VureDoduTestSupervisor supervisor;
    const MethodCallResult result =
        supervisor.Run(fixture.Parse(&bytes, kOpsArgument, true), nullptr, args);
    if (c.expected_kind == nullptr) {
      EXPECT_EQ(VbcDescribe(result), "<int>5");
      continue;
    }
    ExpectVbcInternalError(result, c.expected_kind, {c.field, "com.vornel.zuvotest.vuredodu.Ops"},
                           static_cast<int>(c.before.size()));
    EXPECT_EQ(supervisor.field_questions, 0);
  }
}

TEST_CASE("wide loads and stores reach locals past 255 (JVM)") {
  HandMadeFixture fixture;
  // Local 300 through wide <store> 300, wide <load> 300, then converted to the int returned.
  auto at300 = [](int opcode) { return ClassFileCode({0xc4, opcode}) + ClassFileU2(300); };
  const struct {
    const char* what;
    std::string code;
    int expected;
  } cases[] = {
      {"int", ClassFileCode({0x10, 7}) + at300(0x36) + at300(0x15) + ClassFileCode({0xac}), 7},
      {"long", ClassFileCode({0x0a}) + at300(0x37) + at300(0x16) + ClassFileCode({0x88, 0xac}), 1},
      {"float", ClassFileCode({0x0d}) + at300(0x38) + at300(0x17) + ClassFileCode({0x8b, 0xac}),
       2},
      {"double", ClassFileCode({0x0f}) + at300(0x39) + at300(0x18) + ClassFileCode({0x8e, 0xac}),
       1},
      // null through local 300, then ifnull to the block returning 3.
      {"reference", ClassFileCode({0x01}) + at300(0x3a) + at300(0x19) +
                        ClassFileCode({0xc6, 0x00, 0x05, 0x03, 0xac, 0x06, 0xac}),
       3},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.what));
    EXPECT_EQ(VbcRun(fixture.Static("()I", c.code, 4, 302)), "<int>" + std::to_string(c.expected));
  }
}

constexpr char kVbcNeverLoaded[] = "com/vornel/zuvotest/vuredodu/NeverLoaded";

// One hand-made static method: `build` writes its code into the class it is given.
struct VbcMethodCase {
  const char* what;
  std::function<std::string(ClassBytes*)> build;
  const char* descriptor;
  int max_stack;
};

TEST_CASE("References to unloaded classes are refused; null passes type checks (JVM)") {
  HandMadeFixture fixture;
  const std::string not_loaded = std::string("error ") + ClassNotLoaded +
                                 " [com.vornel.zuvotest.vuredodu.NeverLoaded]"
                                 " [Lcom/vornel/zuvotest/vuredodu/NeverLoaded;]";
  auto with = [](std::vector<int> before, int opcode, int index, std::vector<int> after) {
    return ClassFileCode(before) + ClassFileCode({opcode}) + ClassFileU2(index) +
           ClassFileCode(after);
  };
  struct Case {
    VbcMethodCase method;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"invokestatic",
        [&](ClassBytes* b) { return with({}, 0xb8, b->Methodref(kVbcNeverLoaded, "f", "()I"),
                                         {0xac}); },
        "()I", 1},
       not_loaded},
      {{"getstatic",
        [&](ClassBytes* b) { return with({}, 0xb2, b->Fieldref(kVbcNeverLoaded, "x", "I"),
                                         {0xac}); },
        "()I", 1},
       not_loaded},
      {{"getfield of null pops nothing",
        [&](ClassBytes* b) { return with({0x01}, 0xb4, b->Fieldref(kVbcNeverLoaded, "x", "I"),
                                         {0xac}); },
        "()I", 1},
       not_loaded},
      {{"new", [&](ClassBytes* b) { return with({}, 0xbb, b->Class(kVbcNeverLoaded), {0xb0}); },
        "()Ljava/lang/Object;", 1},
       not_loaded},
      {{"ldc of the class",
        [&](ClassBytes* b) {
          return ClassFileCode({0x12, b->Class(kVbcNeverLoaded), 0xb0});
        },
        "()Ljava/lang/Object;", 1},
       not_loaded},
      {{"checkcast of a string",
        [&](ClassBytes* b) {
          return with({0x12, b->String("s")}, 0xc0, b->Class(kVbcNeverLoaded), {0xb0});
        },
        "()Ljava/lang/Object;", 1},
       not_loaded},
      {{"checkcast of null",
        [&](ClassBytes* b) { return with({0x01}, 0xc0, b->Class(kVbcNeverLoaded), {0xb0}); },
        "()Ljava/lang/Object;", 1},
       JVariant::Null().ToString(false)},
      {{"instanceof of null",
        [&](ClassBytes* b) { return with({0x01}, 0xc1, b->Class(kVbcNeverLoaded), {0xac}); },
        "()I", 1},
       "<int>0"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.method.what));
    ClassBytes bytes;
    const std::string code = c.method.build(&bytes);
    bytes.Method(kVbcStatic, "m", c.method.descriptor, code, {}, c.method.max_stack, 0);
    EXPECT_EQ(VbcRun(fixture.Parse(&bytes, c.method.descriptor, true)), c.expected);
  }
}

TEST_CASE("Arrays of the wrong kind, bad sizes and errors before exceptions (JVM)") {
  HandMadeFixture fixture;
  // Arguments: a long[1] and an int[1] made outside.
  JniLocalRef longs(jni()->NewLongArray(1));
  JniLocalRef ints(jni()->NewIntArray(1));
  const std::vector<JVariant> arrays = {JVariant::BorrowedRef(longs.get()),
                                        JVariant::BorrowedRef(ints.get())};
  const char* kArrays = "([J[I)I";
  struct Case {
    const char* what;
    std::vector<int> code;
    int max_stack;
    const char* format;
    std::vector<std::string> parameters;
    int offset;
  };
  const std::vector<Case> cases = {
      {"iaload of a long array", {0x2a, 0x03, 0x2e, 0xac}, 2, "$0 is not an int array", {"[J"}, 2},
      {"aaload of an int array", {0x2b, 0x03, 0x32, 0xac}, 2, "$0 is not an object array",
       {"[I"}, 2},
      {"laload of an int array", {0x2b, 0x03, 0x2f, 0x88, 0xac}, 2, "$0 is not a long array",
       {"[I"}, 2},
      {"iastore into a new long array", {0x04, 0xbc, kVbcLongArray, 0x03, 0x08, 0x4f, 0x03, 0xac},
       3, "$0 is not a primitive array $1", {"[J", "[I"}, 5},
      {"bastore into a new int array", {0x04, 0xbc, 10, 0x03, 0x08, 0x54, 0x03, 0xac}, 3,
       "$0 is not a boolean or byte array", {"[I"}, 5},
      {"newarray of type code 3", {0x04, 0xbc, 3, 0xbe, 0xac}, 1,
       "invalid primitive array type $0", {"3"}, 1},
      // The underflow comes first; the NullPointerException raised for the missing array after
      // it does not replace it.
      {"arraylength of an empty stack", {0xbe, 0xac}, 1, "stack underflow", {}, 0},
      {"arraylength of an int", {0x03, 0xbe, 0xac}, 1, "stack slot type mismatch: actual = $0, "
       "expected = object", {"int"}, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    VureDoduTestSupervisor supervisor;
    ExpectVbcInternalError(
        supervisor.Run(fixture.Static(kArrays, ClassFileCode(c.code), c.max_stack, 2), nullptr,
                       arrays),
        c.format, c.parameters, c.offset);
  }

  // A negative count raises before the supervisor is asked; a size it refuses is its message.
  for (int opcode_and_operand : {0xbc0a, 0xbd00}) {
    CAPTURE(opcode_and_operand);
    ClassBytes bytes;
    const int object = bytes.Class("java/lang/Object");
    std::vector<int> code = {0x1a, opcode_and_operand >> 8};
    if ((opcode_and_operand >> 8) == 0xbc) {
      code.push_back(opcode_and_operand & 0xff);
    } else {
      code.push_back(object >> 8);
      code.push_back(object & 0xff);
    }
    code.push_back(0xbe);
    code.push_back(0xac);
    bytes.Method(kVbcStatic, "m", "(I)I", ClassFileCode(code), {}, 1, 1);
    const ClassFile::Method* method = fixture.Parse(&bytes, "(I)I", true);
    VureDoduTestSupervisor negative;
    EXPECT_EQ(VbcRun(method, {JVariant::Int(-1)}, &negative),
              "throws Ljava/lang/NegativeArraySizeException;");
    EXPECT_EQ(negative.new_array_questions, 0);
    VureDoduTestSupervisor bounded;
    bounded.max_array_length = 5;
    EXPECT_EQ(VbcRun(method, {JVariant::Int(5)}, &bounded), "<int>5");
    EXPECT_EQ(VbcRun(method, {JVariant::Int(6)}, &bounded),
              std::string("error ") + testing::kTestArrayTooLarge);
    EXPECT_EQ(bounded.new_array_questions, 2);
    EXPECT_EQ(bounded.created.size(), 1u);
  }
}

TEST_CASE("Object array stores the JVM refuses raise its exception, nothing left pending (JVM)") {
  HandMadeFixture fixture;
  struct Case {
    int32_t index;
    const char* value;  // "string", "ops" or "null"
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "string", "<int>5"},
      {0, "null", "<int>5"},
      {0, "ops", "throws Ljava/lang/ArrayStoreException;"},
      {1, "string", "throws Ljava/lang/ArrayIndexOutOfBoundsException;"},
      {-1, "null", "throws Ljava/lang/ArrayIndexOutOfBoundsException;"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.index);
    CAPTURE(std::string(c.value));
    ClassBytes bytes;
    const int string_class = bytes.Class("java/lang/String");
    const int ops = bytes.Class(kVbcOps);
    const int text = bytes.String("s");
    // new String[1][index] = value; return 5.
    std::string code = ClassFileCode({0x04, 0xbd}) + ClassFileU2(string_class) +
                       ClassFileCode({0x1a});
    const std::string value = c.value;
    if (value == "string") code += ClassFileCode({0x12, text});
    if (value == "ops") code += ClassFileCode({0xbb}) + ClassFileU2(ops);
    if (value == "null") code += ClassFileCode({0x01});
    code += ClassFileCode({0x53, 0x08, 0xac});
    bytes.Method(kVbcStatic, "m", "(I)I", code, {}, 3, 1);
    EXPECT_EQ(VbcRun(fixture.Parse(&bytes, "(I)I", true), {JVariant::Int(c.index)}), c.expected);
    EXPECT_FALSE(jni()->ExceptionCheck());
  }
}

TEST_CASE("ldc of an entry that is no constant is an internal error (JVM)") {
  HandMadeFixture fixture;
  ClassBytes bytes;
  const int text = bytes.Utf8("not a constant");
  bytes.Method(kVbcStatic, "m", "()Ljava/lang/Object;", ClassFileCode({0x12, text, 0xb0}), {},
               1, 0);
  VureDoduTestSupervisor supervisor;
  ExpectVbcInternalError(
      supervisor.Run(fixture.Parse(&bytes, "()Ljava/lang/Object;", true), nullptr, {}),
      "unsupported constant pool item $0 for LDC instruction", {"1"}, 0);
}

}  // namespace
}  // namespace zuraradi::zuvo::vuredodu
