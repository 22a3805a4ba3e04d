/*
 * Checks, in a live JVM, what MethodLocals builds for a method: its variable readers and their
 * order, the "this" reader, the effect of a visibility policy and which entries are cached. The
 * methods come from two compiled Java classes; for one of them the expected rows are parsed from a
 * javap listing instead of being written by hand. The last tests put a JVMTI spy in place to count
 * calls or force errors, and the final one then asks again to see whether the first entry was
 * stored. A policy is passed as a raw pointer, so it is declared before the MethodLocals that uses
 * it.
 */
#include "zuraradi/zuvo/debuglets/java/method_locals.h"

#include <jni.h>
#include <jvmti.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/capture_jvmti_spy.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_local_variable_reader.h"

namespace zuraradi::zuvo {
namespace {

// Hides the variable "box" entirely and the value of "doubled", in every method.
class HidingPolicy : public DataVisibilityPolicy {
 public:
  class HidingClass : public DataVisibilityPolicy::Class {
   public:
    bool IsFieldVisible(const std::string&, int32_t) const override { return true; }
    bool IsFieldDataVisible(const std::string&, int32_t, std::string*) const override {
      return true;
    }
    bool IsMethodVisible(const std::string&, const std::string&, int32_t) const override {
      return true;
    }
    // A name refused here gets no reader at all, so later variables move up: without "box",
    // "result" is at index 3 instead of 4.
    bool IsVariableVisible(const std::string&, const std::string&,
                           const std::string& name) const override {
      return name != "box";
    }
    // A variable refused here is still listed, but reading it fails with the reason as the error's
    // format.
    bool IsVariableDataVisible(const std::string& method, const std::string&,
                               const std::string& name, std::string* reason) const override {
      if (name != "doubled") return true;
      *reason = "hidden in " + method;
      return false;
    }
  };
  std::unique_ptr<Class> GetClassVisibility(jclass) override {
    return std::make_unique<HidingClass>();
  }
  bool HasSetupError(std::string*) const override { return false; }
};

// Loads the class through a loader of its own and finds the static method by name and descriptor
// together, so the descriptor must match the Java declaration exactly.
jmethodID ComputeMethod() {
  JNIEnv* env = testing::DebuggerTestEnv();
  JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_BREAKPOINT_CLASSES);
  JavaClass target;
  REQUIRE(target.LoadWithClassLoader(loader.get(), "com.vornel.zuvobp.Target"));
  jmethodID method = env->GetStaticMethodID(target.get(), "compute", "(ILjava/lang/String;)I");
  REQUIRE(method != nullptr);
  // The method id stays valid while the class is loaded; the test's class loader is reachable
  // from the class only, so keep the class for the process.
  env->NewGlobalRef(target.get());
  return method;
}

// Gives the readers in the entry's order with arguments marked, so that one comparison checks
// names, order and argument flags.
std::vector<std::string> Names(const MethodLocals::Entry& entry) {
  std::vector<std::string> names;
  for (const auto& reader : entry.locals) {
    names.push_back(reader->GetName() + (reader->IsArgument() ? " (argument)" : ""));
  }
  return names;
}

TEST_CASE("Method locals list a method's variables and cache them until unload (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID method = ComputeMethod();
  MethodLocals locals(nullptr);
  std::shared_ptr<const MethodLocals::Entry> entry = locals.GetLocalVariables(method);
  EXPECT(Names(*entry) ==
         std::vector<std::string>{"i (argument)", "name (argument)", "doubled", "box", "result"});
  EXPECT(entry->local_instance == nullptr);  // a static method
  EXPECT_EQ(entry->locals[1]->GetStaticType().object_signature, "Ljava/lang/String;");
  // Compares pointers, not contents: an equal but newly built entry would fail here.
  EXPECT(locals.GetLocalVariables(method) == entry);
  // Calls the unload callback directly, since the test can't make the JVM unload a method on
  // demand. The cache drops its entry while `entry` keeps the old object alive.
  locals.JvmtiOnCompiledMethodUnload(method);
  std::shared_ptr<const MethodLocals::Entry> rebuilt = locals.GetLocalVariables(method);
  // The old object is still held, so the new one can't reuse its address and the pointers differ
  // once the entry is rebuilt.
  EXPECT(rebuilt != entry);
  EXPECT(Names(*rebuilt) == Names(*entry));
}

TEST_CASE("Method locals leave out what the visibility policy hides (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID method = ComputeMethod();
  HidingPolicy policy;
  MethodLocals locals(&policy);
  std::shared_ptr<const MethodLocals::Entry> entry = locals.GetLocalVariables(method);
  EXPECT(Names(*entry) ==
         std::vector<std::string>{"i (argument)", "name (argument)", "doubled", "result"});
  // A known starting value, so that the last check can show that a refused read leaves the output
  // as it was.
  JVariant value = JVariant::Int(5);
  FormatMessageModel error;
  EXPECT_FALSE(entry->locals[2]->ReadValue(EvaluationContext{}, &value, &error));
  EXPECT_EQ(error.format, "hidden in compute");
  EXPECT_EQ(value.ToString(false), "<int>5");
}

// One method of javap's listing: its name, descriptor, whether it is static, and the rows of its
// local-variable table.
struct JavapMethod {
  std::string name;
  std::string descriptor;
  // Decides whether slot 0 holds "this" or the first parameter.
  bool is_static = false;
  struct Variable {
    // The first bytecode index of the variable's range; `length` counts the bytes from there.
    jlocation start = 0;
    jint length = 0;
    // The index in the frame's local variables. A long or double occupies this slot and the next.
    jint slot = 0;
    std::string name;
    std::string signature;
  };
  std::vector<Variable> variables;
};

// Reads `javap -p -l -s` output: a member header at an indentation of two, its "descriptor:"
// line, and the rows under "LocalVariableTable:".
std::vector<JavapMethod> ReadJavapListing(const char* path) {
  std::ifstream in(path);
  REQUIRE(in.good());
  std::vector<JavapMethod> methods;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line. The third
    // character then keeps out the deeper indented lines of a member's body.
    const bool member_header = line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ';
    if (member_header) {
      in_table = false;
      const size_t open = line.find('(');
      if (open == std::string::npos) continue;  // a field
      const size_t name_start = line.rfind(' ', open) + 1;
      JavapMethod method;
      method.name = line.substr(name_start, open - name_start);
      // javap prints a constructor under its qualified class name, while JNI knows it as "<init>".
      // A dot can't occur in an ordinary method's name.
      if (method.name.find('.') != std::string::npos) method.name = "<init>";
      // The search stops before the name, and the spaces around the word keep a name such as
      // staticMethod from counting as the modifier.
      method.is_static = line.substr(0, name_start).find(" static ") != std::string::npos;
      methods.push_back(method);
      continue;
    }
    // Skips the lines ahead of the first method, while methods.back() has no element to refer to.
    if (methods.empty()) continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "descriptor:") {
      words >> methods.back().descriptor;
    } else if (first == "LocalVariableTable:") {
      // The column headings come next. Their first word is neither a number nor ends in a colon,
      // so they match no branch and the table stays open.
      in_table = true;
    } else if (in_table && !first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
      JavapMethod::Variable variable;
      variable.start = std::stoll(first);
      // The columns are start, length, slot, name and signature: "0 10 1 n I" is an int "n" in
      // slot 1, in range for bytecode indexes 0 to 9.
      const bool complete = static_cast<bool>(words >> variable.length >> variable.slot >>
                                              variable.name >> variable.signature);
      REQUIRE(complete);
      methods.back().variables.push_back(variable);
    } else if (first.empty() || first.back() == ':') {
      // A blank line or the next heading, such as "LineNumberTable:", closes the table, so that
      // numbers in later sections aren't read as variables.
      in_table = false;
    }
  }
  return methods;
}

// The number of argument slots of a method: its parameters (long and double take two) and, for
// an instance method, "this".
jint JavapArgumentSlots(const JavapMethod& method) {
  JMethodSignature signature;
  REQUIRE(ParseJMethodSignature(method.descriptor, &signature));
  jint slots = method.is_static ? 0 : 1;
  for (const JSignature& argument : signature.arguments) {
    // A static method with "(DILjava/lang/Object;)J" has 2 + 1 + 1 = 4 argument slots, 0 to 3, and
    // its first other local can be in slot 4. The return type takes none.
    slots += argument.type == JType::Long || argument.type == JType::Double ? 2 : 1;
  }
  return slots;
}

// Loads the class on first use and shares it between tests. The global reference is needed because
// the static outlives the local frame of the test that first asked, and it keeps the class loaded
// so that method ids stay valid.
jclass LocalsSubjectClass() {
  static jclass locals = [] {
    JNIEnv* env = testing::DebuggerTestEnv();
    JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_CAPTURE_CLASSES);
    JavaClass subject;
    REQUIRE(subject.LoadWithClassLoader(loader.get(), "com.vornel.zuvocap.Locals"));
    return static_cast<jclass>(env->NewGlobalRef(subject.get()));
  }();
  return locals;
}

// JNI looks up static and instance methods separately, so a wrong is_static gives a null id even
// when name and descriptor match.
jmethodID LocalsSubjectMethod(const JavapMethod& method) {
  JNIEnv* env = jni();
  jmethodID id =
      method.is_static
          ? env->GetStaticMethodID(LocalsSubjectClass(), method.name.c_str(),
                                   method.descriptor.c_str())
          : env->GetMethodID(LocalsSubjectClass(), method.name.c_str(), method.descriptor.c_str());
  REQUIRE(id != nullptr);
  return id;
}

// What an entry's reader says of its variable, in the form of a javap row.
using LocalsRow = std::tuple<std::string, jint, jlocation, jint, std::string, bool>;

LocalsRow RowOfReader(const LocalVariableReader& reader) {
  // Slot and range belong to the JVM reader, not to the interface. Casting a reference throws on
  // another reader type instead of giving null.
  const auto& jvm_reader = dynamic_cast<const JvmLocalVariableReader&>(reader);
  return {reader.GetName(),
          jvm_reader.slot(),
          jvm_reader.start_location(),
          jvm_reader.length(),
          SignatureFromJSignature(reader.GetStaticType()),
          reader.IsArgument()};
}

// Hides "secret" in every method, and the value of "ratio" and of "n".
class SecretHidingPolicy : public DataVisibilityPolicy {
 public:
  class Rules : public DataVisibilityPolicy::Class {
   public:
    bool IsFieldVisible(const std::string&, int32_t) const override { return true; }
    bool IsFieldDataVisible(const std::string&, int32_t, std::string*) const override {
      return true;
    }
    bool IsMethodVisible(const std::string&, const std::string&, int32_t) const override {
      return true;
    }
    bool IsVariableVisible(const std::string&, const std::string&,
                           const std::string& name) const override {
      return name != "secret";
    }
    bool IsVariableDataVisible(const std::string& method, const std::string& signature,
                               const std::string& name, std::string* reason) const override {
      if (name != "ratio" && name != "n") return true;
      *reason = name + " of " + method + signature + " is private";
      return false;
    }
  };
  std::unique_ptr<Class> GetClassVisibility(jclass) override { return std::make_unique<Rules>(); }
  bool HasSetupError(std::string*) const override { return false; }
};

// Builds the expected rows from the listing and compares whole vectors, so a missing, extra or
// reordered reader fails like a wrong field. `hiding` must say whether the entry was built with
// SecretHidingPolicy.
void CheckEntryAgainstJavap(const JavapMethod& method, const MethodLocals::Entry& entry,
                            bool hiding) {
  CAPTURE(method.name);
  const jint argument_slots = JavapArgumentSlots(method);
  std::vector<LocalsRow> expected;
  for (const JavapMethod::Variable& variable : method.variables) {
    if (hiding && variable.name == "secret") continue;
    // The listing doesn't mark arguments, so the slot decides: with 4 argument slots, slot 3 is an
    // argument and slot 4 is not.
    expected.emplace_back(variable.name, variable.slot, variable.start, variable.length,
                          variable.signature, variable.slot < argument_slots);
  }
  std::vector<LocalsRow> actual;
  for (const auto& reader : entry.locals) {
    actual.push_back(RowOfReader(*reader));
    const std::string& name = reader->GetName();
    const bool data_hidden = hiding && (name == "ratio" || name == "n");
    EXPECT_EQ(dynamic_cast<const JvmLocalVariableReader&>(*reader).is_read_error(), data_hidden);
    if (data_hidden) {
      JVariant value = JVariant::Int(7);
      FormatMessageModel error;
      EXPECT_FALSE(reader->ReadValue(EvaluationContext{}, &value, &error));
      EXPECT_EQ(error.format, name + " of " + method.name + method.descriptor + " is private");
      EXPECT(error.parameters.empty());
    }
  }
  EXPECT(actual == expected);

  if (method.is_static) {
    EXPECT(entry.local_instance == nullptr);
  } else {
    REQUIRE(entry.local_instance != nullptr);
    // This reader doesn't depend on the table, so abstract and native instance methods have it
    // too. Its length of -1 stands for a range without an end.
    EXPECT(RowOfReader(*entry.local_instance) ==
           LocalsRow{"this", 0, 0, -1, "Lcom/vornel/zuvocap/Locals;", true});
    // The location is far beyond the 65535 bytes a method's code can have, so a range taken from a
    // real table row would not contain it.
    EXPECT(entry.local_instance->IsDefinedAtLocation(1000000));
  }
}

TEST_CASE("Method locals equal the local-variable tables of javap's listing (JVM)") {
  testing::ScopedLocalFrame frame;
  const std::vector<JavapMethod> methods = ReadJavapListing(VORNEL_ZUVO_CAPTURE_LOCALS_JAVAP);
  // The constructor, instance, static, abstract, native and argument-less methods.
  REQUIRE_EQ(methods.size(), 6u);
  for (const bool hiding : {false, true}) {
    CAPTURE(hiding);
    SecretHidingPolicy policy;
    // Entries are looked up by method alone, so each round needs its own cache; otherwise the
    // second would get entries built without the policy.
    MethodLocals locals(hiding ? &policy : nullptr);
    for (const JavapMethod& method : methods) {
      const jmethodID id = LocalsSubjectMethod(method);
      std::shared_ptr<const MethodLocals::Entry> entry = locals.GetLocalVariables(id);
      CheckEntryAgainstJavap(method, *entry, hiding);
      // Abstract and native methods, without a table, are cached like the rest.
      EXPECT(locals.GetLocalVariables(id) == entry);
    }
  }
  // Arguments of two slots, and a slot equal to the argument size, are both in the listing.
  bool wide_argument = false;
  bool first_local_slot = false;
  for (const JavapMethod& method : methods) {
    for (const JavapMethod::Variable& variable : method.variables) {
      wide_argument |= variable.signature == "J" && variable.slot < JavapArgumentSlots(method);
      // This is the first slot that is not an argument, the one case where comparing with <=
      // instead of < would give a wrong flag.
      first_local_slot |= variable.slot == JavapArgumentSlots(method);
    }
  }
  EXPECT(wide_argument);
  EXPECT(first_local_slot);
}

// The tests below count on six variables in this method's table, and on none of them being named
// "secret", which would lower the count under SecretHidingPolicy.
jmethodID StaticLocalsSubjectMethod() {
  jmethodID id =
      jni()->GetStaticMethodID(LocalsSubjectClass(), "staticMethod", "(DILjava/lang/Object;)J");
  REQUIRE(id != nullptr);
  return id;
}

TEST_CASE("Method locals without a policy's rules never ask for the method's name (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID method = StaticLocalsSubjectMethod();
  // The spy must be in place before the call and the cache must be new, so that the counts are
  // those of a single build.
  testing::CaptureJvmtiSpy spy;
  MethodLocals locals(nullptr);
  EXPECT_EQ(locals.GetLocalVariables(method)->locals.size(), 6u);
  EXPECT_EQ(spy.method_name_calls.load(), 0);
  EXPECT_EQ(spy.local_table_calls.load(), 1);
}

TEST_CASE("Method locals store what they built and retry what failed (JVM)") {
  testing::ScopedLocalFrame frame;
  const jmethodID method = StaticLocalsSubjectMethod();
  struct Case {
    const char* name;
    jvmtiError method_name_error;
    jvmtiError local_table_error;
    bool fail_declaring_class;
    // Whether the first entry is kept. Absent debug information and a native method are lasting
    // answers, so their empty entries are stored; the other errors leave the method to be tried
    // again.
    bool stored;
    size_t locals;
    std::vector<std::string> log;
  };
  // The numbers in the log lines are the injected errors: 112 is JVMTI_ERROR_WRONG_PHASE and 23 is
  // JVMTI_ERROR_INVALID_METHODID.
  const Case cases[] = {
      {"a table", JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, false, true, 6, {}},
      {"no local-variable information",
       JVMTI_ERROR_NONE,
       JVMTI_ERROR_ABSENT_INFORMATION,
       false,
       true,
       0,
       {}},
      {"a native method", JVMTI_ERROR_NONE, JVMTI_ERROR_NATIVE_METHOD, false, true, 0, {}},
      {"an unexpected table error",
       JVMTI_ERROR_NONE,
       JVMTI_ERROR_WRONG_PHASE,
       false,
       false,
       0,
       {"E Local variables table is not available, error: 112"}},
      {"no method name",
       JVMTI_ERROR_INVALID_METHODID,
       JVMTI_ERROR_NONE,
       false,
       false,
       0,
       {"E GetMethodName failed, error: 23"}},
      {"no declaring class", JVMTI_ERROR_NONE, JVMTI_ERROR_NONE, true, false, 0, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // The policy is needed for the name error to take effect, since without rules the method's
    // name is not asked for.
    SecretHidingPolicy policy;
    MethodLocals locals(&policy);
    std::shared_ptr<const MethodLocals::Entry> entry;
    {
      // The spy's scope ends before the second call below, which therefore meets the real JVMTI.
      testing::CaptureJvmtiSpy spy;
      spy.method_name_error = c.method_name_error;
      spy.local_table_error = c.local_table_error;
      if (c.fail_declaring_class) spy.failing_declaring_class = method;
      ::testing::LogRecords log({"method_locals.cc"});
      entry = locals.GetLocalVariables(method);
      EXPECT(log.Take() == c.log);
    }
    // A failed build still gives an entry, an empty one, rather than null.
    REQUIRE(entry != nullptr);
    EXPECT_EQ(entry->locals.size(), c.locals);
    EXPECT(entry->local_instance == nullptr);  // a static method
    // A stored entry is the next answer; after a failure the next call builds the real one.
    std::shared_ptr<const MethodLocals::Entry> next = locals.GetLocalVariables(method);
    EXPECT_EQ(next == entry, c.stored);
    // "a native method" answers 0 both times, from the cache; "no method name" answers 0 first and
    // 6 once the error is gone.
    EXPECT_EQ(next->locals.size(), c.stored ? c.locals : 6u);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
