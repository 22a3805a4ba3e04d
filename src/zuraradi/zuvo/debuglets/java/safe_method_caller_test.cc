// The safe method caller against the test JVM, on the fixture classes of
// testdata/classes/.../safecall/: its budgets, the stores it lets interpreted code make, and its
// decisions between refusing, calling directly and interpreting. After every refused call the
// fixture's static fields and the argument objects and arrays are read back unchanged.
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/constant_pool.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/safe_call_testing.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Room for a local reference to every class the test JVM has loaded (the indexer lists them).
constexpr int kSmcLoadedClasses = 8192;
// The trailing slash lets a simple class name be appended directly, both for FindClass and between
// the "L" and ";" of a signature.
constexpr char kSmcPackage[] = "com/vornel/zuvotest/safecall/";
constexpr char kSmcFix[] = "Lcom/vornel/zuvotest/safecall/Fix;";
constexpr char kSmcFixName[] = "com.vornel.zuvotest.safecall.Fix";
constexpr char kSmcStringBuilder[] = "Ljava/lang/StringBuilder;";
constexpr int32_t kSmcCacheBytes = 1 << 24;

// Turns a simple fixture name into a JVM type signature: "C6" gives
// "Lcom/vornel/zuvotest/safecall/C6;". FindClass takes the form without "L" and ";", so the two
// must not be swapped.
std::string SmcSignatureOf(const char* simple_name) {
  return std::string("L") + kSmcPackage + simple_name + ";";
}

// Sets only the name, signature and action. The flags result_is_new_object, applies_to_subclasses
// and new_objects_only keep their defaults until a test sets them on the returned copy.
Config::Method SmcRule(const char* name, const char* signature, Config::Method::Action action) {
  Config::Method rule;
  rule.name = name;
  rule.signature = signature;
  rule.action = action;
  return rule;
}

// The JVMTI status is a set of bits, so the initialised bit is tested by itself. Reading the
// status does not initialise the class, which lets the tests ask this about Lazy.
bool SmcIsInitialized(jclass cls) {
  jint status = 0;
  REQUIRE(jvmti()->GetClassStatus(cls, &status) == JVMTI_ERROR_NONE);
  return (status & JVMTI_CLASS_STATUS_INITIALIZED) != 0;
}

// The test JVM with the fixture classes initialised (Lazy only loaded and linked, Unloaded never
// loaded), a class indexer listing them, a class-files cache of its own, an object and an array
// from outside every use, and a Config built by hand.
class SafeCallFixture {
 public:
  SafeCallFixture() : frame_(kSmcLoadedClasses) {
    DebuggerTestEnv();
    // The binding can already be there from an earlier fixture in the same process, so it is made
    // only when the lookup is still missing.
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    // Lazy and Unloaded must stay out of this list: GetMethodID would initialise the first, and
    // FindClass would load the second, and the checks that they stay untouched would fail.
    for (const char* name :
         {"Fix", "Plain", "Own", "Witness", "C1", "C2", "C3", "C4", "C5", "C6", "C7"}) {
      jclass cls = jni()->FindClass((std::string(kSmcPackage) + name).c_str());
      REQUIRE(cls != nullptr);
      REQUIRE(jni()->GetMethodID(cls, "<init>", "()V") != nullptr);  // initialises the class
      REQUIRE(SmcIsInitialized(cls));
    }
    fix_ = jni()->FindClass((std::string(kSmcPackage) + "Fix").c_str());
    witness_ = jni()->FindClass((std::string(kSmcPackage) + "Witness").c_str());
    // Loaded and linked (reflection links), never initialised.
    JavaClass class_class;
    REQUIRE(class_class.FindWithJNI("java/lang/Class"));
    jmethodID for_name = class_class.GetStaticMethod(
        "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    // Class.forName takes the name with dots, unlike FindClass, which takes slashes.
    JniLocalRef lazy_name = JniToJavaString("com.vornel.zuvotest.safecall.Lazy");
    // JNI_FALSE is forName's "initialize" argument: the class is loaded, but its static
    // initialiser does not run.
    lazy_ = static_cast<jclass>(jni()->CallStaticObjectMethod(
        class_class.get(), for_name, lazy_name.get(), JNI_FALSE, GetSystemClassLoader()));
    REQUIRE(!jni()->ExceptionCheck());
    REQUIRE(lazy_ != nullptr);
    jmethodID declared =
        class_class.GetInstanceMethod("getDeclaredMethods", "()[Ljava/lang/reflect/Method;");
    // The returned array is not used; the call is made for its effect of linking the class.
    REQUIRE(jni()->CallObjectMethod(lazy_, declared) != nullptr);
    REQUIRE(!jni()->ExceptionCheck());
    // Checks the premise of the tests about Lazy: if the steps above had initialised it, a later
    // refusal would prove nothing.
    REQUIRE(!SmcIsInitialized(lazy_));

    // Made through JNI and not by a caller, so no SafeMethodCaller can count it among the objects
    // its own code created. ExpectUntouched expects its field "value" to be 3 still.
    outside_object_ = jni()->NewObject(fix_, jni()->GetMethodID(fix_, "<init>", "()V"));
    REQUIRE(!jni()->ExceptionCheck());
    outside_array_ = jni()->NewIntArray(1);
    const jint five = 5;
    // The single element is set to 5, the number ExpectUntouched reads back.
    jni()->SetIntArrayRegion(outside_array_, 0, 1, &five);
    indexer_.Initialize();
    cache_ = std::make_unique<ClassFilesCache>(&indexer_, kSmcCacheBytes);
  }
  // The cache was given a pointer to the indexer, so it is destroyed before the indexer is cleaned
  // up.
  ~SafeCallFixture() {
    cache_.reset();
    indexer_.Cleanup();
  }

  // A Config whose default rule interprets, with `rules` per class signature and the quota of
  // kind Expression.
  void Configure(std::vector<std::pair<std::string, std::vector<Config::Method>>> rules = {},
                 Config::MethodCallQuota quota = {5, 1000},
                 Config::Method::Action default_action = Config::Method::Action::Interpret) {
    // Without arguments this gives no class rules, a default rule that interprets, and a quota of
    // 5 class loads and 1000 instructions. Tests that depend on another limit or default action
    // pass it themselves.
    Config::Builder builder;
    Config::Method default_rule;
    default_rule.action = default_action;
    builder.SetDefaultMethodRule(default_rule);
    // Only the Expression quota is set, and NewCaller reads that same kind; another kind would not
    // carry the numbers given here.
    builder.SetQuota(Config::MethodCallQuotaType::Expression, quota);
    for (auto& [signature, class_rules] : rules) builder.SetClassConfig(signature, class_rules);
    // Replacing config_ destroys the former Config. NewCaller hands out a raw pointer to it, so a
    // caller made before this point must not be asked for another call afterwards.
    config_ = builder.Build();
  }

  // Each caller starts with its own unspent budget, while the indexer and the cache are shared by
  // all callers of the fixture. A class file loaded for one caller can therefore be served from
  // the cache to the next. Configure must have run first, because config_ is null until then.
  std::unique_ptr<SafeMethodCaller> NewCaller() {
    return std::make_unique<SafeMethodCaller>(
        config_.get(), config_->quota(Config::MethodCallQuotaType::Expression), &indexer_,
        cache_.get());
  }

  // A static method of Fix through a new caller of its own.
  std::string CallFix(const char* name, const char* signature, std::vector<JVariant> arguments) {
    // As the caller lives for this one call, nothing spent here counts against a later CallFix.
    // Tests that need a running total hold a caller of their own.
    std::unique_ptr<SafeMethodCaller> caller = NewCaller();
    return testing::DescribeCall(caller->Invoke(
        testing::CalledMethod(kSmcFix, name, signature, true), JVariant(), std::move(arguments)));
  }

  // Nothing any refused call could have touched has changed.
  void ExpectUntouched() {
    // The expected numbers are the starting values: 7 for the static field, 3 for the outside
    // object's field, and 5 for the array element set by the constructor.
    EXPECT_EQ(jni()->GetStaticIntField(fix_, jni()->GetStaticFieldID(fix_, "counter", "I")), 7);
    EXPECT_EQ(jni()->GetIntField(outside_object_, jni()->GetFieldID(fix_, "value", "I")), 3);
    jint element = 0;
    jni()->GetIntArrayRegion(outside_array_, 0, 1, &element);
    EXPECT_EQ(element, 5);
    // The mark is kept in Witness, which is a class apart, so reading it through JNI cannot itself
    // initialise Lazy. The JVMTI status below checks the same thing independently.
    EXPECT_EQ(
        jni()->GetStaticIntField(witness_, jni()->GetStaticFieldID(witness_, "initialised", "I")),
        0);
    EXPECT(!SmcIsInitialized(lazy_));
  }

  jclass fix() const { return fix_; }
  jclass lazy() const { return lazy_; }
  jobject outside_object() const { return outside_object_; }
  jobject outside_array() const { return outside_array_; }
  JvmClassIndexer* indexer() { return &indexer_; }
  ClassFilesCache* cache() { return cache_.get(); }

 private:
  // Declared first and so destroyed last: the local references held in fix_, witness_, lazy_,
  // outside_object_ and outside_array_ belong to this frame and stay valid while the other members
  // are torn down.
  ScopedLocalFrame frame_;
  jclass fix_ = nullptr;
  jclass witness_ = nullptr;
  jclass lazy_ = nullptr;
  jobject outside_object_ = nullptr;
  jintArray outside_array_ = nullptr;
  JvmClassIndexer indexer_;
  std::unique_ptr<ClassFilesCache> cache_;
  std::unique_ptr<Config> config_;
};

TEST_CASE(
    "The instruction budget covers nested interpreted calls; a loop without end is stopped "
    "(JVM)") {
  SafeCallFixture f;
  f.Configure();
  struct BudgetCase {
    const char* name;
    const char* signature;
    std::vector<JVariant> arguments;
    std::string expected;
    // The count goes up before the decision, so a call stopped by a quota of 1000 reports 1001.
    int32_t executed;  // instructions asked for, the refused one included
  };
  // run(70, extra) executes 20 + 14 * 70 = 1000 instructions, one more with `extra`.
  std::vector<BudgetCase> cases;
  // Exactly at the limit: all 1000 instructions are allowed and the call returns 1 + 2 + ... + 70
  // = 2485.
  cases.push_back(
      {"run", "(IZ)I", {JVariant::Int(70), JVariant::Boolean(false)}, "<int>2485", 1000});
  cases.push_back({"run",
                   "(IZ)I",
                   {JVariant::Int(70), JVariant::Boolean(true)},
                   InterpreterQuotaExceeded,
                   1001});
  // Shows that the extra instruction alone is not what gets refused: 20 + 14 * 69 + 1 = 987 stays
  // under 1000, and the result is 2415 + 1 = 2416.
  cases.push_back({"run", "(IZ)I", {JVariant::Int(69), JVariant::Boolean(true)}, "<int>2416", 987});
  cases.push_back({"forever", "()V", {}, InterpreterQuotaExceeded, 1001});
  // Taken by non-const reference because the arguments are moved out of the case. The fresh caller
  // in each round makes the executed count start from zero.
  for (BudgetCase& c : cases) {
    CAPTURE(c.expected);
    std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
    EXPECT_EQ(testing::DescribeCall(
                  caller->Invoke(testing::CalledMethod(kSmcFix, c.name, c.signature, true),
                                 JVariant(), std::move(c.arguments))),
              c.expected);
    EXPECT_EQ(caller->instructions_executed(), c.executed);
    f.ExpectUntouched();
  }
  // The budget belongs to the use: a second call of the same caller inherits what was spent.
  std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
  const ClassMetadataReader::Method run = testing::CalledMethod(kSmcFix, "run", "(IZ)I", true);
  // Spends 20 + 14 * 35 = 510 of the 1000 instructions and returns 35 * 36 / 2 = 630.
  EXPECT_EQ(testing::DescribeCall(
                caller->Invoke(run, JVariant(), {JVariant::Int(35), JVariant::Boolean(0)})),
            "<int>630");
  // The same call needs another 510, and 510 + 510 = 1020 is over 1000, so it is refused although
  // it passed a moment ago.
  EXPECT_EQ(testing::DescribeCall(
                caller->Invoke(run, JVariant(), {JVariant::Int(35), JVariant::Boolean(0)})),
            InterpreterQuotaExceeded);
  // Quotas {0, 0} disable interpretation.
  f.Configure({}, {0, 0});
  // The refusal names the method as not safe and is not the quota error, even though run(1) would
  // need only 34 instructions.
  EXPECT_EQ(f.CallFix("run", "(IZ)I", {JVariant::Int(1), JVariant::Boolean(0)}),
            std::string(MethodNotSafe) + "\n" + kSmcFixName + ".run");
  f.ExpectUntouched();
}

TEST_CASE("The instruction count stops at the int32 maximum instead of wrapping") {
  // A question is allowed when the count after adding one is still within the quota: from 0 with
  // quota 1 it becomes 1 and passes, from 1 it becomes 2 and is refused. The count rises on a
  // refusal too, except at INT32_MAX, where it stays.
  const struct {
    int32_t asked;
    int32_t quota;
    bool allowed;
    int32_t asked_after;
  } kCases[] = {
      {0, 1, true, 1},
      {1, 1, false, 2},
      {0, 0, false, 1},
      {INT32_MAX - 1, INT32_MAX, true, INT32_MAX},
      {INT32_MAX, INT32_MAX, false, INT32_MAX},
      {INT32_MAX - 1, INT32_MAX - 1, false, INT32_MAX},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.asked);
    CAPTURE(c.quota);
    // The function writes the new count through the pointer, so it works on a copy of the const
    // table entry.
    int32_t asked = c.asked;
    EXPECT_EQ(ChargeInterpretedInstruction(&asked, c.quota), c.allowed);
    EXPECT_EQ(asked, c.asked_after);
  }
  // Past the maximum every further question is refused, as the first refused one was.
  int32_t asked = INT32_MAX - 1;
  // The last question that can be allowed: it takes the count from INT32_MAX - 1 to INT32_MAX,
  // which equals the quota. A count that wrapped to a negative number would let the following
  // questions pass.
  EXPECT(ChargeInterpretedInstruction(&asked, INT32_MAX));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ChargeInterpretedInstruction(&asked, INT32_MAX));
  EXPECT_EQ(asked, INT32_MAX);
}

TEST_CASE("The twenty-first nested interpreted call overflows and the call stack is logged (JVM)") {
  SafeCallFixture f;
  f.Configure();
  // depth(n) nests n + 1 calls, so 19 gives twenty of them and is the largest argument that
  // passes. This call comes before the log is captured, so only the overflowing one is recorded.
  EXPECT_EQ(f.CallFix("depth", "(I)I", {JVariant::Int(19)}), "<int>19");
  ::testing::LogRecords log({"safe_method_caller.cc"});
  EXPECT_EQ(f.CallFix("depth", "(I)I", {JVariant::Int(20)}), StackOverflow);
  const std::vector<std::string> lines = log.Take();
  // The whole stack is one log record with line breaks inside it, not one record per frame. The
  // test stops here if that fails, since lines[0] is read below.
  REQUIRE_EQ(lines.size(), 1u);
  std::string expected = "I Interpreter stack overflow:\n";
  // Twenty frames are expected, not twenty-one, because the refused call never became a frame. The
  // line break goes before each frame but the first, so the text has none at its end.
  for (int i = 0; i < 20; ++i) {
    expected += std::string(i == 0 ? "" : "\n") + kSmcFixName + ".depth@[0-9]+";
  }
  // regex_match must cover the whole record, so a missing or additional frame fails; only the
  // number after "@" is left open.
  EXPECT(std::regex_match(lines[0], std::regex(expected)));
  f.ExpectUntouched();
}

TEST_CASE("The class budget counts loads only: a cached class file is served after it (JVM)") {
  SafeCallFixture f;
  // These are also the defaults, written out because the table below depends on a limit of 5
  // loads.
  f.Configure({}, {5, 1000});
  {
    // Releases the local reference to C6 at the end of the block; the class file stays in the
    // cache.
    ScopedLocalFrame frame;
    jclass c6 = f.indexer()->FindClassBySignature(SmcSignatureOf("C6"));
    REQUIRE(c6 != nullptr);
    bool loaded = false;
    // Goes to the cache directly, so this load is charged to no caller. Requiring that it really
    // was a load shows C6 was not cached before.
    REQUIRE(f.cache()->GetOrLoad(c6, &loaded) != nullptr);
    REQUIRE(loaded);
  }
  // One caller serves all the cases, so its load count runs on from one to the next and their
  // order matters.
  std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
  struct ClassCase {
    const char* simple_name;
    std::string expected;
    int32_t loaded_after;
  };
  // C1 to C5 use up the five loads. C6 still works because its file is already cached, and the
  // count stays at 5. C7 would be the sixth load and is refused, but C1, loaded in the first case,
  // can be called again.
  const std::vector<ClassCase> cases = {
      {"C1", "<int>1", 1},
      {"C2", "<int>2", 2},
      {"C3", "<int>3", 3},
      {"C4", "<int>4", 4},
      {"C5", "<int>5", 5},
      {"C6", "<int>6", 5},
      {"C7", MethodLoadQuotaExceeded, 5},
      {"C1", "<int>1", 5},
  };
  for (const ClassCase& c : cases) {
    CAPTURE(std::string(c.simple_name));
    EXPECT_EQ(testing::DescribeCall(caller->Invoke(
                  testing::CalledMethod(SmcSignatureOf(c.simple_name), "v", "()I", true),
                  JVariant(), {})),
              c.expected);
    EXPECT_EQ(caller->classes_loaded(), c.loaded_after);
    f.ExpectUntouched();
  }
}

TEST_CASE(
    "Stores into static fields, outside objects and arrays are refused; into created ones "
    "they succeed (JVM)") {
  SafeCallFixture f;
  // Allow makes the caller run the method directly, so the interpreter does not see the object
  // being created inside it.
  Config::Method made =
      SmcRule("made", "()Lcom/vornel/zuvotest/safecall/Fix;", Config::Method::Action::Allow);
  Config::Method made_array = SmcRule("madeArray", "()[I", Config::Method::Action::Allow);
  // This flag makes the caller treat what the method returns as an object of its own, which is
  // what permits interpreted code to store into it.
  made.result_is_new_object = true;
  made_array.result_is_new_object = true;
  f.Configure({{kSmcFix, {made, made_array}}});
  const std::string fix = kSmcFixName;
  struct StoreCase {
    const char* name;
    const char* signature;
    std::vector<JVariant> arguments;
    std::string expected;
  };
  std::vector<StoreCase> cases;
  // The error carries the method, then the class and the name of the field. The value 99 differs
  // from the starting 7, so a store that got through would show in ExpectUntouched.
  cases.push_back({"setStatic",
                   "(I)V",
                   {JVariant::Int(99)},
                   std::string(MethodNotSafeAttemptedChangeStaticField) + "\n" + fix +
                       ".setStatic\n" + fix + "\ncounter"});
  // The object is passed as a borrowed reference: the fixture keeps it and reads its field again
  // after the refusal.
  cases.push_back({"setField",
                   "(Lcom/vornel/zuvotest/safecall/Fix;I)V",
                   {JVariant::BorrowedRef(f.outside_object()), JVariant::Int(99)},
                   std::string(MethodNotSafeAttemptedInstanceFieldChange) + "\n" + fix +
                       ".setField\n" + fix + "\nvalue"});
  // An array has no field to name, so the error carries only the method.
  cases.push_back({"setElement",
                   "([II)V",
                   {JVariant::BorrowedRef(f.outside_array()), JVariant::Int(99)},
                   std::string(MethodNotSafeAttemptedArrayChange) + "\n" + fix + ".setElement"});
  // Together with the next case this fixes the limit: 65536 elements are allowed and 65537 are
  // refused, with the size asked for as the last parameter.
  cases.push_back({"alloc",
                   "(I)I",
                   {JVariant::Int(65537)},
                   std::string(MethodNotSafeNewArrayTooLarge) + "\n" + fix + ".alloc\n65537"});
  cases.push_back({"alloc", "(I)I", {JVariant::Int(65536)}, "<int>65536"});
  // Interpreted code may store into what it created itself, and the result shows that the stores
  // took effect: 11 gives 22.
  cases.push_back({"ownStores", "(I)I", {JVariant::Int(11)}, "<int>22"});
  // The object and array here come from the directly called methods, so the stores depend on the
  // flags set above; 4 gives 8.
  cases.push_back({"storeIntoMade", "(I)I", {JVariant::Int(4)}, "<int>8"});
  for (StoreCase& c : cases) {
    CAPTURE(c.expected);
    EXPECT_EQ(f.CallFix(c.name, c.signature, std::move(c.arguments)), c.expected);
    f.ExpectUntouched();
  }
  // Without result_is_new_object a directly made object is not the use's own.
  made.result_is_new_object = false;
  // The rules were copied into the earlier Config, so the changed flag has no effect until another
  // one is built. Only made loses it; made_array keeps its own.
  f.Configure({{kSmcFix, {made, made_array}}});
  // The error names storeIntoMade, the interpreted method that attempts the store, and not made,
  // whose call is still allowed.
  EXPECT_EQ(f.CallFix("storeIntoMade", "(I)I", {JVariant::Int(4)}),
            std::string(MethodNotSafeAttemptedInstanceFieldChange) + "\n" + fix +
                ".storeIntoMade\n" + fix + "\nvalue");
  f.ExpectUntouched();
}

TEST_CASE(
    "Decisions: null receivers, blocked, inherited and overriding methods, created receivers "
    "only (JVM)") {
  SafeCallFixture f;
  // The rule stands on Object and applies to subclasses, so it also blocks wait on a receiver of
  // class Plain.
  Config::Method wait = SmcRule("wait", "", Config::Method::Action::Block);
  wait.applies_to_subclasses = true;
  Config::Method to_string =
      SmcRule("toString", "()Ljava/lang/String;", Config::Method::Action::Allow);
  to_string.applies_to_subclasses = true;
  Config::Method append =
      SmcRule("append", "(I)Ljava/lang/StringBuilder;", Config::Method::Action::Allow);
  // Limits the permission to receivers the caller counts as its own creations. The same append is
  // refused below on a builder made by the test and allowed inside the interpreted built.
  append.new_objects_only = true;
  f.Configure({{"Ljava/lang/Object;", {wait, to_string}},
               {kSmcStringBuilder,
                {SmcRule("<init>", "()V", Config::Method::Action::Allow), append,
                 SmcRule("toString", "()Ljava/lang/String;", Config::Method::Action::Allow)}},
               {kSmcFix, {SmcRule("twice", "", Config::Method::Action::Allow)}}});
  ScopedLocalFrame frame;
  // AllocObject creates the instance without running a constructor.
  jobject plain = jni()->AllocObject(f.indexer()->FindClassBySignature(SmcSignatureOf("Plain")));
  jobject own = jni()->AllocObject(f.indexer()->FindClassBySignature(SmcSignatureOf("Own")));
  jclass builder_class = jni()->FindClass("java/lang/StringBuilder");
  jobject builder =
      jni()->NewObject(builder_class, jni()->GetMethodID(builder_class, "<init>", "()V"));
  REQUIRE(!jni()->ExceptionCheck());
  jobject abc = jni()->NewStringUTF("abc");
  // The builder is filled through JNI, outside any caller, so it counts as a foreign object; its
  // text is compared at the end of the test.
  jni()->CallObjectMethod(
      builder,
      jni()->GetMethodID(builder_class, "append", "(Ljava/lang/String;)Ljava/lang/StringBuilder;"),
      abc);
  REQUIRE(!jni()->ExceptionCheck());

  // A null receiver throws before any rule is asked: under a default rule that blocks too.
  for (Config::Method::Action action :
       {Config::Method::Action::Interpret, Config::Method::Action::Block}) {
    f.Configure({}, {5, 1000}, action);
    std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
    EXPECT_EQ(
        testing::DescribeCall(caller->Invoke(testing::CalledMethod(kSmcFix, "plus", "(I)I", false),
                                             JVariant::Null(), {JVariant::Int(1)})),
        std::string(MethodCallExceptionOccurred) + "\njava.lang.NullPointerException");
    // The exception is reported in the result only. One left pending would disturb the JNI calls
    // that follow.
    EXPECT(!jni()->ExceptionCheck());
  }
  // The loop above replaced the Config with ones that have no class rules, so the full rule set
  // has to be put in place before the cases run.
  f.Configure({{"Ljava/lang/Object;", {wait, to_string}},
               {kSmcStringBuilder,
                {SmcRule("<init>", "()V", Config::Method::Action::Allow), append,
                 SmcRule("toString", "()Ljava/lang/String;", Config::Method::Action::Allow)}},
               {kSmcFix, {SmcRule("twice", "", Config::Method::Action::Allow)}}});

  struct DecisionCase {
    ClassMetadataReader::Method method;
    jobject source;
    std::vector<JVariant> arguments;
    // As these are patterns, the "$" of the message placeholders is escaped; unescaped it would
    // mean the end of the input.
    std::string expected;  // a regular expression
    // Tells a direct call from an interpreted one: a method run directly by the JVM adds nothing
    // to the count.
    int32_t instructions;  // interpreted by the call
  };
  std::vector<DecisionCase> cases;
  cases.push_back({testing::CalledMethod("Ljava/lang/Object;", "wait", "()V", false),
                   plain,
                   {},
                   "Calling \\$0 is not allowed\njava.lang.Object.wait",
                   0});
  // Object's toString runs directly; Own's is interpreted (ldc, areturn).
  cases.push_back(
      {testing::CalledMethod("Ljava/lang/Object;", "toString", "()Ljava/lang/String;", false),
       plain,
       {},
       "\"com.vornel.zuvotest.safecall.Plain@[0-9a-f]+\"",
       0});
  // The same method descriptor as in the case before, but the receiver's class overrides it. The
  // rule for Object's toString does not extend to the override, so its two instructions are
  // interpreted.
  cases.push_back(
      {testing::CalledMethod("Ljava/lang/Object;", "toString", "()Ljava/lang/String;", false),
       own,
       {},
       "\"own\"",
       2});
  // append is called only on a builder of the use's own.
  cases.push_back(
      {testing::CalledMethod(kSmcStringBuilder, "append", "(I)Ljava/lang/StringBuilder;", false),
       builder,
       {JVariant::Int(1)},
       "Calling \\$0 is not allowed\njava.lang.StringBuilder.append",
       0});
  // Interpreted code creates the builder here, so append passes the rule that refused the outside
  // one. The calls into StringBuilder run directly and are not part of the 11.
  cases.push_back({testing::CalledMethod(kSmcFix, "built", "(I)Ljava/lang/String;", true),
                   nullptr,
                   {JVariant::Int(12)},
                   "\"12\"",
                   11});
  // Arguments must be of the declared kinds: no conversion.
  cases.push_back({testing::CalledMethod(kSmcFix, "twice", "(J)J", true),
                   nullptr,
                   {JVariant::Long(21)},
                   "<long>42",
                   0});
  // An int is not widened to the declared long. The call ends in an internal error, whose number
  // the pattern leaves open.
  cases.push_back({testing::CalledMethod(kSmcFix, "twice", "(J)J", true),
                   nullptr,
                   {JVariant::Int(21)},
                   "Internal error at \\$0:\\$1\nsafe_method_caller\n[0-9]+",
                   0});
  // A missing argument is caught in the same way as one of the wrong kind, before the method runs.
  cases.push_back({testing::CalledMethod(kSmcFix, "twice", "(J)J", true),
                   nullptr,
                   {},
                   "Internal error at \\$0:\\$1\nsafe_method_caller\n[0-9]+",
                   0});
  for (DecisionCase& c : cases) {
    CAPTURE(c.expected);
    std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
    const std::string result = testing::DescribeCall(
        caller->Invoke(c.method, c.source == nullptr ? JVariant() : JVariant::BorrowedRef(c.source),
                       std::move(c.arguments)));
    CAPTURE(result);
    EXPECT(std::regex_match(result, std::regex(c.expected)));
    EXPECT_EQ(caller->instructions_executed(), c.instructions);
    EXPECT(!jni()->ExceptionCheck());
    f.ExpectUntouched();
  }
  // Shows that the refused append really did not run: otherwise the text would be "abc1".
  jobject text = jni()->CallObjectMethod(
      builder, jni()->GetMethodID(builder_class, "toString", "()Ljava/lang/String;"));
  REQUIRE(!jni()->ExceptionCheck());
  EXPECT_EQ(JniToNativeString(text), "abc");
}

TEST_CASE(
    "Static and non-virtual calls of a class not initialised never run its initialiser "
    "(JVM)") {
  SafeCallFixture f;
  const std::string lazy = SmcSignatureOf("Lazy");
  const std::string unloaded = SmcSignatureOf("Unloaded");
  // The expected error has the message, the class name with dots, and then the signature.
  const std::string lazy_refused =
      std::string(vuredodu::ClassNotLoaded) + "\ncom.vornel.zuvotest.safecall.Lazy\n" + lazy;
  struct LazyCase {
    Config::Method::Action action;
    bool nonvirtual;
    ClassMetadataReader::Method method;
    std::string expected;
  };
  const std::vector<LazyCase> cases = {
      {Config::Method::Action::Interpret, false, testing::CalledMethod(lazy, "answer", "()I", true),
       lazy_refused},
      {Config::Method::Action::Allow, false, testing::CalledMethod(lazy, "answer", "()I", true),
       lazy_refused},
      {Config::Method::Action::Allow, true,
       testing::CalledMethod(lazy, "instanceAnswer", "()I", false), lazy_refused},
      {Config::Method::Action::Interpret, true,
       testing::CalledMethod(lazy, "instanceAnswer", "()I", false), lazy_refused},
      {Config::Method::Action::Allow, false, testing::CalledMethod(unloaded, "answer", "()I", true),
       std::string(vuredodu::ClassNotLoaded) + "\ncom.vornel.zuvotest.safecall.Unloaded\n" +
           unloaded},
      // Interpreted code meets the class through its constant pool, which does not resolve it.
      {Config::Method::Action::Interpret, false,
       testing::CalledMethod(kSmcFix, "lazy", "()I", true), lazy_refused},
  };
  // There are no class rules, so the default action decides. Expecting the same error under Allow
  // and Interpret shows that neither way of calling gets round the check on the class.
  for (const LazyCase& c : cases) {
    CAPTURE(c.method.name);
    f.Configure({}, {5, 1000}, c.action);
    std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
    // InvokeInternal is called directly because it takes the non-virtual choice as an argument.
    // Creating a Lazy would initialise the class, so the Class object of Fix is passed as a
    // non-null receiver for its instance methods.
    const MethodCallResult result = caller->InvokeInternal(
        c.nonvirtual, c.method, c.method.is_static() ? nullptr : f.fix(), {});
    // error() is read below, so any other kind of result ends the test here.
    REQUIRE(result.type() == MethodCallResult::Type::Error);
    std::string text = result.error().format;
    for (const std::string& p : result.error().parameters) text += "\n" + p;
    EXPECT_EQ(text, c.expected);
    f.ExpectUntouched();
  }
  ScopedLocalFrame frame;
  // Asked after all the cases: being named in a call must not have loaded the class either.
  EXPECT(f.indexer()->FindClassBySignature(unloaded) == nullptr);
}

}  // namespace
}  // namespace zuraradi::zuvo
