// The interpreter's frame storage: internal-error messages, the operand stack and the locals with
// their checks, and the JNI local references that object cells own (in the test JVM).
#include <jni.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_internal_error.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_locals.h"
#include "zuraradi/zuvo/debuglets/java/vuredodu_stack.h"

namespace zuraradi::zuvo::vuredodu {
namespace {

using Type = Slot::Type;
using testing::CountJniRoots;
using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Fixed answers from the provider, compared verbatim in ExpectOneVdfError. The two strings differ,
// so a message that put the method name and the call stack in each other's place would fail.
constexpr char kVdfMethod[] = "com.x.Subject.run";
constexpr char kVdfCallStack[] = "  at com.x.Subject.run";

// Records every result handed to it.
class RecordingErrorProvider : public VureDoduInternalErrorProvider {
 public:
  std::string method_name() const override { return kVdfMethod; }
  std::string FormatCallStack() const override { return kVdfCallStack; }
  // Results are appended rather than overwritten, so the size tells a failure reported twice from
  // one reported once or not at all.
  void SetResult(MethodCallResult result) override { results.push_back(std::move(result)); }

  std::vector<MethodCallResult> results;
};

// The one internal error recorded, checked whole: the text and the reported parameters exactly,
// the source file and line by pattern.
void ExpectOneVdfError(const RecordingErrorProvider& provider, const std::string& format,
                       const std::vector<std::string>& parameters) {
  // Exactly one report is required, and the check has to come before results[0], which is
  // undefined on an empty vector.
  REQUIRE_EQ(provider.results.size(), 1u);
  const MethodCallResult& result = provider.results[0];
  REQUIRE(result.type() == MethodCallResult::Type::Error);
  // The caller's parameters keep $0 to $n-1 and the four added ones follow. With {"1", "int"}, n
  // is 2: the text starts "Internal error executing $2 at $3:$4: " and ends with $5, for 6
  // parameters in all.
  const size_t n = parameters.size();
  EXPECT_EQ(result.error().format, "Internal error executing $" + std::to_string(n) + " at $" +
                                       std::to_string(n + 1) + ":$" + std::to_string(n + 2) +
                                       ": " + format + ", call stack:\n$" +
                                       std::to_string(n + 3));
  const std::vector<std::string>& actual = result.error().parameters;
  // The four extra entries are method, source file, line and call stack. This size must hold
  // before the indexing below, which reaches actual[n + 3].
  REQUIRE_EQ(actual.size(), n + 4);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(actual[i], parameters[i]);
  EXPECT_EQ(actual[n], kVdfMethod);
  // regex_match has to cover the whole string, so a path with directories in front of the file
  // name fails. The patterns leave the exact file and line open, so code can move without breaking
  // the tests.
  EXPECT(std::regex_match(actual[n + 1], std::regex("vuredodu_[a-z_]+\\.cc")));
  EXPECT(std::regex_match(actual[n + 2], std::regex("[1-9][0-9]*")));
  EXPECT_EQ(actual[n + 3], kVdfCallStack);
}

TEST_CASE("BuildVureDoduInternalError numbers its own parameters after the given ones") {
  RecordingErrorProvider provider;
  // The directory part of the path is dropped, leaving "vuredodu_interpreter.cc", and 321 becomes
  // text. The given "7" stays first, so the $0 inside the message still points at it without
  // renumbering.
  const MethodCallResult result = BuildVureDoduInternalError(
      &provider, "/src/x/vuredodu_interpreter.cc", 321, "bad local variable index $0", {"7"});
  REQUIRE(result.type() == MethodCallResult::Type::Error);
  EXPECT_EQ(result.error().format,
            "Internal error executing $1 at $2:$3: bad local variable index $0, call stack:\n$4");
  EXPECT(result.error().parameters == std::vector<std::string>{"7", kVdfMethod,
                                                               "vuredodu_interpreter.cc", "321",
                                                               kVdfCallStack});
  // With no parameters given the added ones start at $0, and a file name without a slash passes
  // through unchanged.
  const MethodCallResult bare =
      BuildVureDoduInternalError(&provider, "a.cc", 1, "stack overflow", {});
  EXPECT_EQ(bare.error().format,
            "Internal error executing $0 at $1:$2: stack overflow, call stack:\n$3");
  EXPECT_EQ(bare.error().parameters[1], "a.cc");
}

TEST_CASE("Slot types print their names and anything else as <error>") {
  EXPECT_EQ(std::string(SlotTypeName(Type::Empty)), "empty");
  EXPECT_EQ(std::string(SlotTypeName(Type::Int)), "int");
  EXPECT_EQ(std::string(SlotTypeName(Type::Float)), "float");
  EXPECT_EQ(std::string(SlotTypeName(Type::Long)), "long");
  EXPECT_EQ(std::string(SlotTypeName(Type::Double)), "double");
  EXPECT_EQ(std::string(SlotTypeName(Type::Object)), "object");
  // The cast makes a value that matches none of the six types above; the name lookup must still
  // return printable text for it, because type names go into error messages.
  EXPECT_EQ(std::string(SlotTypeName(static_cast<Type>(6))), "<error>");
}

TEST_CASE("Locals keep one- and two-cell values with all their bits") {
  RecordingErrorProvider provider;
  // Five cells are filled exactly: the int in 0, the long in 1 and 2, the double in 3 and 4.
  VureDoduLocals locals(&provider, 5);
  // Both 32-bit halves have their top bit set. Joining them with a sign-extended low half would
  // turn the upper half into ones and give 0xffffffff80000000.
  const int64_t long_value = static_cast<int64_t>(0x80000001'80000000ULL);
  // Doubles travel through the cells as raw bits. A numeric conversion of -0.1 to an integer would
  // give 0 and lose the value.
  const int64_t double_bits = std::bit_cast<int64_t>(-0.1);
  locals.SetLocal(0, Type::Int, -5);
  locals.SetLocal2(1, Type::Long, long_value);
  locals.SetLocal2(3, Type::Double, double_bits);
  EXPECT_EQ(locals.GetLocal(0, Type::Int), -5);
  EXPECT_EQ(locals.GetLocal2(1, Type::Long), long_value);
  EXPECT_EQ(locals.GetLocal2(3, Type::Double), double_bits);
  // The high half is an empty cell; overwriting the low half alone breaks the pair.
  locals.SetLocal(3, Type::Float, 1);
  // The 1 is a bit pattern stored under the Float type, not 1.0f, and it comes back as the same
  // integer.
  EXPECT_EQ(locals.GetLocal(3, Type::Float), 1);
  EXPECT(provider.results.empty());
}

// One failing access to three-cell locals, with the message text and parameters as they stand
// before the method, file, line and call stack are added.
struct LocalsErrorCase {
  const char* name;
  // Setters have no result, so their actions return 0 by hand to satisfy the check that all cases
  // share.
  std::function<int64_t(VureDoduLocals&)> action;  // returns what the failed access gave
  const char* format;
  std::vector<std::string> parameters;
};

TEST_CASE("Locals report every bad index and type mismatch and read 0") {
  // With three cells, single values may use indexes 0 to 2 but pairs just 0 and 1, since a pair
  // also takes index + 1. INT32_MAX tests that bound where index + 1 no longer fits in 32 bits.
  const std::vector<LocalsErrorCase> cases = {
      {"negative index", [](VureDoduLocals& l) { return l.GetLocal(-1, Type::Int); },
       "bad local variable index $0", {"-1"}},
      {"index past the end", [](VureDoduLocals& l) { return l.GetLocal(3, Type::Int); },
       "bad local variable index $0", {"3"}},
      {"set past the end",
       [](VureDoduLocals& l) {
         l.SetLocal(3, Type::Int, 1);
         return 0;
       },
       "bad local variable index $0", {"3"}},
      {"get2 at the last index", [](VureDoduLocals& l) { return l.GetLocal2(2, Type::Long); },
       "bad local variable index $0", {"2"}},
      {"set2 at the last index",
       [](VureDoduLocals& l) {
         // Cell 2 exists, but the upper half would need cell 3. The message names the requested
         // index, 2, and not the cell that is out of range.
         l.SetLocal2(2, Type::Long, 1);
         return 0;
       },
       "bad local variable index $0", {"2"}},
      {"largest index as a pair",
       [](VureDoduLocals& l) { return l.GetLocal2(INT32_MAX, Type::Long); },
       "bad local variable index $0", {"2147483647"}},
      {"object from an int",
       [](VureDoduLocals& l) {
         // The reference is cast to an integer so that a null result can be compared with 0 like
         // the others. A non-zero int is stored so that handing its bits out as a reference would
         // show.
         l.SetLocal(1, Type::Int, 9);
         return reinterpret_cast<intptr_t>(l.GetLocalObject(1));
       },
       "local variable $0 type mismatch, expected: Object, actual: $1", {"1", "int"}},
      {"int from a float",
       [](VureDoduLocals& l) {
         l.SetLocal(0, Type::Float, 9);
         return l.GetLocal(0, Type::Int);
       },
       "local variable $0 type mismatch, expected: $1, actual: $2", {"0", "int", "float"}},
      {"int from the high half of a long",
       [](VureDoduLocals& l) {
         // The long covers cells 0 and 1, and cell 1 is typed empty. Its stored bits are all ones
         // for -1, so a read that skipped the type check would give -1 instead of 0.
         l.SetLocal2(0, Type::Long, -1);
         return l.GetLocal(1, Type::Int);
       },
       "local variable $0 type mismatch, expected: $1, actual: $2", {"1", "int", "empty"}},
      {"long from a double",
       [](VureDoduLocals& l) {
         // A double has the same layout as a long, a typed cell followed by an empty one, so the
         // type of the first cell is what tells them apart.
         l.SetLocal2(1, Type::Double, -1);
         return l.GetLocal2(1, Type::Long);
       },
       "local variable $0 type mismatch, expected: { $1, void }, actual: { $2, $3 }",
       {"1", "long", "double", "empty"}},
      {"long from two ints",
       [](VureDoduLocals& l) {
         // Two neighbouring ints are not a pair: the second cell has to be empty, and here both
         // cells are wrong.
         l.SetLocal(0, Type::Int, 1);
         l.SetLocal(1, Type::Int, 1);
         return l.GetLocal2(0, Type::Long);
       },
       "local variable $0 type mismatch, expected: { $1, void }, actual: { $2, $3 }",
       {"0", "long", "int", "int"}},
  };
  for (const LocalsErrorCase& c : cases) {
    CAPTURE(std::string(c.name));
    // Provider and locals are new for each case, so the single recorded error belongs to this case
    // and no cell carries over from the one before.
    RecordingErrorProvider provider;
    VureDoduLocals locals(&provider, 3);
    EXPECT_EQ(c.action(locals), 0);
    ExpectOneVdfError(provider, c.format, c.parameters);
  }
}

TEST_CASE("The stack keeps a negative long whole, its upper cell empty") {
  RecordingErrorProvider provider;
  VureDoduStack stack(&provider, [] {}, 4);
  // In two's complement this is 0x80000000ffffffff. A low half of all ones, if sign-extended while
  // joining, would overwrite the upper half and yield -1.
  const int64_t value = -0x7fffffff'00000001LL;
  stack.PushStack(Type::Int, 3);
  stack.PushStack2(Type::Long, value);
  // Depth counts cells, not values: one for the int and two for the long.
  EXPECT_EQ(stack.depth(), 3);
  // Swap counts positions from the top, starting at 1, so 1 is the long's empty upper cell and 2
  // is its typed lower cell.
  stack.Swap(1, 2);  // the halves change places, so the pair no longer reads as a long
  stack.Swap(1, 2);
  EXPECT_EQ(stack.PopStack2(Type::Long), value);
  EXPECT_EQ(stack.PopStack(Type::Int), 3);
  EXPECT_EQ(stack.depth(), 0);
  EXPECT(provider.results.empty());
}

TEST_CASE("Dup, dup2 and swap move whole cells") {
  RecordingErrorProvider provider;
  VureDoduStack stack(&provider, [] {}, 8);
  stack.PushStack(Type::Int, 1);
  stack.PushStack(Type::Float, 2);
  stack.StackDup2();  // 1 2 1 2
  stack.StackDup();   // 1 2 1 2 2
  stack.Swap(1, 3);   // 1 2 2 2 1
  EXPECT_EQ(stack.depth(), 5);
  // Types move together with values. If a dup or swap moved just the bits, these typed pops would
  // report a mismatch and return 0.
  EXPECT_EQ(stack.PopStack(Type::Int), 1);
  EXPECT_EQ(stack.PopStack(Type::Float), 2);
  EXPECT_EQ(stack.PopStack(Type::Float), 2);
  EXPECT_EQ(stack.PopStack(Type::Float), 2);
  EXPECT_EQ(stack.PopStack(Type::Int), 1);
  // The earlier pops emptied the stack, so dup2 here copies the two cells of one double, where
  // before it copied two separate values.
  stack.PushStack2(Type::Double, std::bit_cast<int64_t>(2.5));
  stack.StackDup2();
  EXPECT_EQ(std::bit_cast<double>(stack.PopStack2(Type::Double)), 2.5);
  EXPECT_EQ(std::bit_cast<double>(stack.PopStack2(Type::Double)), 2.5);
  EXPECT(provider.results.empty());
}

struct StackErrorCase {
  const char* name;
  // Capacity in cells, chosen so that the condition under test is the one that fails.
  int32_t capacity;
  std::function<int64_t(VureDoduStack&)> action;
  const char* format;
  std::vector<std::string> parameters;
  // Shows what a failed call leaves behind. Overflow, underflow and bad arguments keep the cells
  // as they were; a typed pop that finds the wrong type has already removed its cells, while a
  // peek removes none.
  int32_t depth_after;
};

TEST_CASE("The stack reports every overflow, underflow, mismatch and bad argument") {
  const std::vector<StackErrorCase> cases = {
      {"push on a full stack", 1,
       [](VureDoduStack& s) {
         s.PushStack(Type::Int, 1);
         s.PushStack(Type::Int, 2);
         return 0;
       },
       "stack overflow", {}, 1},
      {"long on a stack of one", 1,
       [](VureDoduStack& s) {
         // Room for both cells is checked before either is stored: the depth stays 0, not 1, so no
         // half of a long is left behind.
         s.PushStack2(Type::Long, 1);
         return 0;
       },
       "stack overflow", {}, 0},
      {"pop of an empty stack", 2, [](VureDoduStack& s) { return s.PopStack(Type::Int); },
       "stack underflow", {}, 0},
      {"pop2 of one cell", 2,
       [](VureDoduStack& s) {
         // One cell is not enough for a pair, and the pop leaves it in place instead of taking
         // what is there.
         s.PushStack(Type::Int, 1);
         return s.PopStack2(Type::Long);
       },
       "stack underflow", {}, 1},
      {"discard of an empty stack", 2,
       [](VureDoduStack& s) {
         s.Discard();
         return 0;
       },
       "stack underflow", {}, 0},
      {"peek of an empty stack", 2,
       [](VureDoduStack& s) { return reinterpret_cast<intptr_t>(s.PeekStackObject()); },
       "stack underflow", {}, 0},
      {"int from a float", 2,
       [](VureDoduStack& s) {
         // The mismatched float is gone after the call and the int 4 remains, hence depth 1. The
         // result is 0, not the float cell's 7.
         s.PushStack(Type::Int, 4);
         s.PushStack(Type::Float, 7);
         return s.PopStack(Type::Int);
       },
       "stack slot type mismatch: actual = $0, expected = $1", {"float", "int"}, 1},
      {"long from two ints", 2,
       [](VureDoduStack& s) {
         s.PushStack(Type::Int, 1);
         s.PushStack(Type::Int, 1);
         return s.PopStack2(Type::Long);
       },
       "stack slot type mismatch: actual = [$0, $1], expected = [$2, empty]",
       {"int", "int", "long"}, 0},
      {"object from an int", 2,
       [](VureDoduStack& s) {
         s.PushStack(Type::Int, 1);
         return reinterpret_cast<intptr_t>(s.PopStackObject());
       },
       "stack slot type mismatch: actual = $0, expected = object", {"int"}, 0},
      {"peek at a long's upper half", 2,
       [](VureDoduStack& s) {
         // The top cell is the long's empty half. A peek leaves both cells, so the depth stays 2
         // even though the type is wrong.
         s.PushStack2(Type::Long, 1);
         return reinterpret_cast<intptr_t>(s.PeekStackObject());
       },
       "stack slot type mismatch: actual = $0, expected = object", {"empty"}, 2},
      {"dup of an empty stack", 2,
       [](VureDoduStack& s) {
         s.StackDup();
         return 0;
       },
       "stack overflow or underflow", {}, 0},
      {"dup of a full stack", 1,
       [](VureDoduStack& s) {
         s.PushStack(Type::Int, 1);
         s.StackDup();
         return 0;
       },
       "stack overflow or underflow", {}, 1},
      {"dup of a long's lower half", 3,
       [](VureDoduStack& s) {
         // The swap brings the typed half of the long to the top. Capacity 3 leaves a free cell,
         // so the refusal comes from the type and not from lack of room: copying one half would
         // split the value.
         s.PushStack2(Type::Long, 1);
         s.Swap(1, 2);
         s.StackDup();
         return 0;
       },
       "unexpected double slot primitive", {}, 2},
      {"dup2 of one cell", 4,
       [](VureDoduStack& s) {
         // Two more cells would fit, so what fails here is the need for two cells to copy.
         s.PushStack(Type::Int, 1);
         s.StackDup2();
         return 0;
       },
       "stack overflow or underflow", {}, 1},
      {"dup2 without room", 3,
       [](VureDoduStack& s) {
         // Two cells are in use and two more are needed, which makes 4 against a capacity of 3.
         s.PushStack2(Type::Long, 1);
         s.StackDup2();
         return 0;
       },
       "stack overflow or underflow", {}, 2},
      {"swap of a position with itself", 3,
       [](VureDoduStack& s) {
         s.PushStack(Type::Int, 1);
         s.PushStack(Type::Int, 2);
         s.Swap(2, 2);
         return 0;
       },
       "bad arguments $0, $1", {"2", "2"}, 2},
      {"swap of position 0", 3,
       [](VureDoduStack& s) {
         s.PushStack(Type::Int, 1);
         s.Swap(0, 1);
         return 0;
       },
       "bad arguments $0, $1", {"0", "1"}, 1},
      {"swap deeper than the stack", 3,
       [](VureDoduStack& s) {
         // Position 3 lies within the capacity but below the two cells in use; the limit is the
         // current depth.
         s.PushStack(Type::Int, 1);
         s.PushStack(Type::Int, 2);
         s.Swap(1, 3);
         return 0;
       },
       "bad arguments $0, $1", {"1", "3"}, 2},
      {"pop of a void type", 2,
       [](VureDoduStack& s) {
         // The type is checked before anything is popped, so the int stays and the depth is 1. The
         // variant that comes back has the type number 0, the same number the message gives for
         // Void.
         s.PushStack(Type::Int, 1);
         return static_cast<int64_t>(s.PopStackAny(JType::Void).type());
       },
       "bad type $0", {"0"}, 1},
      {"pop of a type past object", 2,
       [](VureDoduStack& s) {
         return static_cast<int64_t>(s.PopStackAny(static_cast<JType>(10)).type());
       },
       "bad type $0", {"10"}, 0},
  };
  for (const StackErrorCase& c : cases) {
    CAPTURE(std::string(c.name));
    RecordingErrorProvider provider;
    int null_actions = 0;
    // The action captures the counter by reference, so the counter is declared first and outlives
    // the stack.
    VureDoduStack stack(&provider, [&null_actions] { ++null_actions; }, c.capacity);
    EXPECT_EQ(c.action(stack), 0);
    ExpectOneVdfError(provider, c.format, c.parameters);
    EXPECT_EQ(stack.depth(), c.depth_after);
    // Some of these cases return a null object, but after an underflow or a type mismatch, not
    // after popping a real null. The null action must stay out of them.
    EXPECT_EQ(null_actions, 0);
  }
}

TEST_CASE("PushStackAny and PopStackAny widen and narrow primitives as the JVM does") {
  RecordingErrorProvider provider;
  VureDoduStack stack(&provider, [] {}, 4);
  struct AnyCase {
    JVariant pushed;
    Type cell;
    int32_t cell_value;
  };
  // Boolean, byte, char and short share the Int cell. Char 0xffff must widen to 65535 and not to
  // -1. The -0.0f is compared by bits, since a numeric conversion to int would give 0 and lose the
  // sign.
  const std::vector<AnyCase> pushes = {
      {JVariant::Boolean(JNI_TRUE), Type::Int, 1},
      {JVariant::Byte(-128), Type::Int, -128},
      {JVariant::Char(0xffff), Type::Int, 0xffff},
      {JVariant::Short(-2), Type::Int, -2},
      {JVariant::Int(INT32_MIN), Type::Int, INT32_MIN},
      {JVariant::Float(-0.0f), Type::Float, std::bit_cast<int32_t>(-0.0f)},
  };
  for (const AnyCase& c : pushes) {
    stack.PushStackAny(c.pushed);
    EXPECT_EQ(stack.PopStack(c.cell), c.cell_value);
  }
  stack.PushStackAny(JVariant::Long(INT64_MIN + 1));
  EXPECT_EQ(stack.PopStack2(Type::Long), INT64_MIN + 1);
  stack.PushStackAny(JVariant::Double(-1e300));
  EXPECT_EQ(stack.PopStack2(Type::Double), std::bit_cast<int64_t>(-1e300));
  // A default-constructed JVariant has no value to store: the push adds no cell, and the check at
  // the end of the test confirms that it reports no error either.
  stack.PushStackAny(JVariant());
  EXPECT_EQ(stack.depth(), 0);

  // Popped ints narrow: any non-zero boolean is true, byte and short sign-extend, char does not.
  struct NarrowCase {
    int32_t cell;
    JType type;
    std::string text;
  };
  // Narrowing keeps the low bits: 0x1ff becomes 0xff, which is -1 as a byte, and 0x18000 becomes
  // 0x8000, which is -32768 as a short. The boolean 2 has its lowest bit clear, so testing just
  // that bit would give false.
  const std::vector<NarrowCase> pops = {
      {2, JType::Boolean, "true"}, {0, JType::Boolean, "false"}, {0x1ff, JType::Byte, "-1"},
      {-1, JType::Char, "65535"},  {0x18000, JType::Short, "-32768"}, {-7, JType::Int, "-7"},
  };
  for (const NarrowCase& c : pops) {
    CAPTURE(c.text);
    stack.PushStack(Type::Int, c.cell);
    const JVariant value = stack.PopStackAny(c.type);
    EXPECT(value.type() == c.type);
    // Comparing text lets one table cover five native types; the type check above catches a value
    // that prints alike under the wrong type.
    EXPECT_EQ(value.ToString(true), c.text);
  }
  stack.PushStack(Type::Float, std::bit_cast<int32_t>(1.5f));
  jfloat f = 0;
  EXPECT(stack.PopStackAny(JType::Float).get(&f));
  EXPECT_EQ(f, 1.5f);
  stack.PushStack2(Type::Double, std::bit_cast<int64_t>(0.25));
  jdouble d = 0;
  EXPECT(stack.PopStackAny(JType::Double).get(&d));
  EXPECT_EQ(d, 0.25);
  EXPECT(provider.results.empty());
}

// Returns a new local reference that the caller owns. AllocObject creates the object without
// running a constructor, and the class reference is released here, so the object starts with a
// single local root for the counts below.
jobject VdfNewObject() {
  JNIEnv* env = jni();
  jclass object_class = env->FindClass("java/lang/Object");
  REQUIRE(object_class != nullptr);
  jobject object = env->AllocObject(object_class);
  // Deleting a local reference is allowed while a Java exception is pending, so this may run
  // before the allocation is checked.
  env->DeleteLocalRef(object_class);
  REQUIRE(object != nullptr);
  return object;
}

TEST_CASE("Object locals own one local reference each and free it when overwritten (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  RecordingErrorProvider provider;
  jobject object = VdfNewObject();
  {
    // The inner scope destroys the locals before the last count, so a reference deleted twice or
    // wrongly taken from the test would show there.
    VureDoduLocals locals(&provider, 3);
    locals.SetLocalObject(0, object);
    locals.SetLocalObject(1, object);
    // One reference belongs to the test and one to each of the two cells. Storing makes a new
    // reference and does not take over the caller's.
    EXPECT_EQ(CountJniRoots(object).local, 3);
    EXPECT(jni()->IsSameObject(locals.GetLocalObject(0), object));
    EXPECT_EQ(CountJniRoots(object).local, 3);  // reading lends the cell's reference
    locals.SetLocal(0, Type::Int, 5);
    EXPECT_EQ(CountJniRoots(object).local, 2);
    // The pair covers cells 1 and 2, and writing it frees the reference held by cell 1, leaving
    // just the test's own.
    locals.SetLocal2(1, Type::Long, 5);
    EXPECT_EQ(CountJniRoots(object).local, 1);
    locals.SetLocalObject(2, nullptr);
    EXPECT(locals.GetLocalObject(2) == nullptr);
    locals.SetLocal(2, Type::Int, 1);  // a null object: nothing to delete
  }
  EXPECT_EQ(CountJniRoots(object).local, 1);
  EXPECT(provider.results.empty());
}

TEST_CASE("Stack objects: pushes and dups make references, pops hand them over (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  RecordingErrorProvider provider;
  int null_actions = 0;
  VureDoduStack stack(&provider, [&null_actions] { ++null_actions; }, 6);
  jobject object = VdfNewObject();
  stack.PushStackObject(object);
  stack.StackDup();
  // One object becomes two with dup and four with dup2. With the test's own reference that makes
  // the 5 counted below.
  stack.StackDup2();
  EXPECT_EQ(CountJniRoots(object).local, 5);
  EXPECT(jni()->IsSameObject(stack.PeekStackObject(), object));
  stack.Discard();
  EXPECT_EQ(CountJniRoots(object).local, 4);
  jobject popped = stack.PopStackObjectNonNull();
  EXPECT(jni()->IsSameObject(popped, object));
  EXPECT_EQ(CountJniRoots(object).local, 4);  // ownership passed, nothing freed or made
  // The popped reference now belongs to the test, which must delete it; the count falls from 4 to
  // 3.
  jni()->DeleteLocalRef(popped);
  // The variant receives the cell's reference, so the count stays at 3: the test's own, the
  // variant's and the one cell left on the stack.
  const JVariant as_variant = stack.PopStackAny(JType::Object);
  EXPECT(as_variant.reference_kind() == JVariant::ReferenceKind::Local);
  EXPECT_EQ(CountJniRoots(object).local, 3);
  // Pushing from a variant makes a new reference and leaves the variant's in place, which is why
  // the count rises to 4.
  stack.PushStackAny(as_variant);
  EXPECT_EQ(CountJniRoots(object).local, 4);
  EXPECT_EQ(null_actions, 0);
  EXPECT(provider.results.empty());
}

TEST_CASE("A null where an object is required raises through the null action (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  RecordingErrorProvider provider;
  int null_actions = 0;
  VureDoduStack stack(&provider, [&null_actions] { ++null_actions; }, 2);
  jclass string_class = jni()->FindClass("java/lang/String");
  REQUIRE(string_class != nullptr);
  // Pushing null is legal and takes a cell. It becomes a problem at a pop that requires an object,
  // and then as a Java-level condition through the action, not as an internal error.
  stack.PushStackObject(nullptr);
  EXPECT(stack.PopStackObjectNonNull() == nullptr);
  EXPECT_EQ(null_actions, 1);
  stack.PushStackObject(nullptr);
  // JNI's IsInstanceOf accepts null for every class, so null needs a check of its own before the
  // class test.
  EXPECT(stack.PopStackObjectInstanceOf(string_class) == nullptr);
  EXPECT_EQ(null_actions, 2);
  EXPECT(provider.results.empty());
  // On an empty stack the underflow is the error; the null action runs but cannot replace it.
  EXPECT(stack.PopStackObjectNonNull() == nullptr);
  ExpectOneVdfError(provider, "stack underflow", {});
}

TEST_CASE("PopStackObjectInstanceOf refuses another class and a missing class (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  jclass string_class = jni()->FindClass("java/lang/String");
  jclass object_class = jni()->FindClass("java/lang/Object");
  REQUIRE(string_class != nullptr);
  jobject object = VdfNewObject();
  {
    // Each block has its own provider because ExpectOneVdfError accepts exactly one recorded
    // error.
    RecordingErrorProvider provider;
    VureDoduStack stack(&provider, [] {}, 2);
    stack.PushStackObject(object);
    jobject same = stack.PopStackObjectInstanceOf(object_class);
    EXPECT(jni()->IsSameObject(same, object));
    // The accepted object was handed over with its reference. Deleting it here brings the count
    // back to 1, which the count after the refused pop relies on.
    jni()->DeleteLocalRef(same);
    stack.PushStackObject(object);
    EXPECT(stack.PopStackObjectInstanceOf(string_class) == nullptr);
    EXPECT_EQ(CountJniRoots(object).local, 1);  // the refused reference is deleted
    EXPECT_EQ(stack.depth(), 0);
    // Both class names appear with dots, while FindClass takes them with slashes.
    ExpectOneVdfError(provider, "object on stack ($0) is not an instance of $1",
                      {"java.lang.Object", "java.lang.String"});
  }
  {
    RecordingErrorProvider provider;
    VureDoduStack stack(&provider, [] {}, 2);
    stack.PushStackObject(object);
    // The missing class is reported before the pop, so the object and its reference stay on the
    // stack, unlike in the refusal above.
    EXPECT(stack.PopStackObjectInstanceOf(nullptr) == nullptr);
    EXPECT_EQ(stack.depth(), 1);
    ExpectOneVdfError(provider, "class object not available", {});
  }
}

}  // namespace
}  // namespace zuraradi::zuvo::vuredodu
