// The printers that call Java methods (iterables, maps, map entries, big numbers) and the object
// evaluator's choice between their results and the field view, against real Java objects.
#include <jni.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/generic_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/iterable_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/map_entry_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/map_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/members_testing.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/stringable_type_evaluator.h"

namespace zuraradi::zuvo {
namespace {

// All four printer switches on. The last one controls the printer of big numbers, which the final
// test turns off by itself.
constexpr JvmObjectEvaluator::Options kEveryPrinter{true, true, true, true};

// Local references that the class indexer takes while it lists the loaded classes.
constexpr int kPrinterTestLocalRefs = 8192;
// 1 << 24 is 16777216 bytes (16 MiB), the size handed to the class-files cache.
constexpr int32_t kPrinterTestCacheBytes = 1 << 24;

// The safe method callers of the printers: a class indexer over the loaded classes, a class-files
// cache and a Config whose default rule calls every method directly through JNI unless a test
// configures otherwise.
class PrinterCallers {
 public:
  // The frame opens first, to hold the references the indexer takes. The indexer is initialized
  // before the cache that points to it is made, and Configure() runs last, so configs_ has an
  // entry from then on and NewCaller() can rely on back().
  PrinterCallers() : frame_(kPrinterTestLocalRefs) {
    // The binding outlasts this object, so the tests that construct another PrinterCallers later
    // skip it.
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    indexer_.Initialize();
    cache_ = std::make_unique<ClassFilesCache>(&indexer_, kPrinterTestCacheBytes);
    Configure(Config::Method::Action::Allow);
  }
  // The cache points to indexer_ and so goes before Cleanup(). Members are then destroyed in
  // reverse order, which closes frame_ last.
  ~PrinterCallers() {
    cache_.reset();
    indexer_.Cleanup();
  }
  // Callers keep raw pointers to the members, and the frame must be closed exactly once, so the
  // object cannot be copied.
  PrinterCallers(const PrinterCallers&) = delete;
  PrinterCallers& operator=(const PrinterCallers&) = delete;

  // The rules of the callers made from now on (earlier callers keep theirs): `rules` per declaring class signature, else
  // `default_action`, under `quota` for the pretty printers.
  void Configure(Config::Method::Action default_action,
                 std::vector<std::pair<std::string, std::vector<Config::Method>>> rules = {},
                 Config::MethodCallQuota quota = {10, 100000}) {
    Config::Builder builder;
    // This rule has no name or signature: it applies to the methods that no class rule below
    // covers.
    Config::Method default_rule;
    default_rule.action = default_action;
    builder.SetDefaultMethodRule(default_rule);
    builder.SetQuota(Config::MethodCallQuotaType::PrettyPrinters, quota);
    for (auto& [signature, class_rules] : rules) builder.SetClassConfig(signature, class_rules);
    // The newest Config is the one NewCaller() takes. The vector holds pointers, so its growth
    // does not move the Configs that earlier callers use.
    configs_.push_back(builder.Build());
  }

  // The caller borrows the Config, the indexer and the cache, so it must not outlive this object.
  std::unique_ptr<MethodCaller> NewCaller() {
    const Config* config = configs_.back().get();
    return std::make_unique<SafeMethodCaller>(
        config, config->quota(Config::MethodCallQuotaType::PrettyPrinters), &indexer_,
        cache_.get());
  }

 private:
  testing::ScopedLocalFrame frame_;
  JvmClassIndexer indexer_;
  std::unique_ptr<ClassFilesCache> cache_;
  // Every Config made, kept while callers made under it may live.
  std::vector<std::unique_ptr<Config>> configs_;
};

// The signature is the method's JVM descriptor, such as "()Ljava/util/Set;", and is given along
// with the name because Java methods can be overloaded.
Config::Method PrinterTestRule(const char* name, const char* signature,
                               Config::Method::Action action) {
  Config::Method rule;
  rule.name = name;
  rule.signature = signature;
  rule.action = action;
  return rule;
}

// Hands every call to a new safe method caller, counting the calls asked for by method name and
// noting any made with an owned source reference, non-zero modifiers or arguments.
class CountingMethodCaller : public MethodCaller {
 public:
  // The inner caller is made here, under the Config in force at this moment; a later Configure()
  // does not reach it. Tests use this to hold an allowing and a refusing caller side by side.
  explicit CountingMethodCaller(PrinterCallers* callers) : inner_(callers->NewCaller()) {}

  ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& method, const JVariant& source,
                           std::vector<JVariant> arguments) override {
    // Counted before the call is handed on, so refused and failing calls count as well.
    ++calls[method.name];
    // The printers under test call methods without arguments on borrowed objects, so the tests
    // expect this count to stay at 0.
    if (source.reference_kind() != JVariant::ReferenceKind::Borrowed || method.modifiers != 0 ||
        !arguments.empty()) {
      ++irregular_calls;
    }
    return inner_->Invoke(method, source, std::move(arguments));
  }

  // Public so that the tests can read the counts directly after an evaluation.
  std::map<std::string, int> calls;
  int irregular_calls = 0;

 private:
  const std::unique_ptr<MethodCaller> inner_;
};

// Takes the JNI form of a name, with slashes between packages and "$" before a nested class, as in
// "java/util/AbstractMap$SimpleEntry". A class that cannot be found fails the test here.
JniLocalRef LoadedJavaClass(const char* name) {
  JniLocalRef cls(jni()->FindClass(name));
  REQUIRE(cls != nullptr);
  return cls;
}

// A null `argument` means that the constructor is called without arguments, so this helper cannot
// pass Java's null to a constructor. `signature` has to agree with that choice.
JniLocalRef NewJavaObject(const char* class_name, const char* signature = "()V",
                          jobject argument = nullptr) {
  JniLocalRef cls = LoadedJavaClass(class_name);
  const jmethodID constructor =
      jni()->GetMethodID(static_cast<jclass>(cls.get()), "<init>", signature);
  REQUIRE(constructor != nullptr);
  JniLocalRef object(argument == nullptr
                         ? jni()->NewObject(static_cast<jclass>(cls.get()), constructor)
                         : jni()->NewObject(static_cast<jclass>(cls.get()), constructor, argument));
  // A constructor that threw leaves its exception pending, and most JNI calls may not be made in
  // that state, so it is checked at once.
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE(object != nullptr);
  return object;
}

// Goes through Integer.valueOf, as Java's own boxing does. The returned reference releases itself.
JniLocalRef BoxedInt(jint value) {
  JniLocalRef integer_class = LoadedJavaClass("java/lang/Integer");
  const jmethodID value_of = jni()->GetStaticMethodID(static_cast<jclass>(integer_class.get()),
                                                      "valueOf", "(I)Ljava/lang/Integer;");
  JniLocalRef boxed(
      jni()->CallStaticObjectMethod(static_cast<jclass>(integer_class.get()), value_of, value));
  REQUIRE_FALSE(jni()->ExceptionCheck());
  return boxed;
}

// An ArrayList of the Integers 0 .. count - 1.
JniLocalRef IntegerList(int count) {
  JniLocalRef list = NewJavaObject("java/util/ArrayList");
  JniLocalRef list_class = GetObjectClass(list.get());
  const jmethodID add =
      jni()->GetMethodID(static_cast<jclass>(list_class.get()), "add", "(Ljava/lang/Object;)Z");
  for (int i = 0; i < count; ++i) {
    // Each boxed item is released at the end of its turn, so a list of 201 items does not pile up
    // local references.
    JniLocalRef item = BoxedInt(i);
    jni()->CallBooleanMethod(list.get(), add, item.get());
    REQUIRE_FALSE(jni()->ExceptionCheck());
  }
  return list;
}

// A HashMap of the pairs; a null key or value stands for Java's null.
JniLocalRef JavaHashMap(const std::vector<std::pair<jobject, jobject>>& pairs) {
  JniLocalRef map = NewJavaObject("java/util/HashMap");
  JniLocalRef map_class = GetObjectClass(map.get());
  const jmethodID put = jni()->GetMethodID(static_cast<jclass>(map_class.get()), "put",
                                           "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  for (const auto& [key, value] : pairs) {
    // HashMap.put returns the value it replaced, or null. Holding it in a JniLocalRef releases any
    // reference that comes back.
    JniLocalRef previous(jni()->CallObjectMethod(map.get(), put, key, value));
    REQUIRE_FALSE(jni()->ExceptionCheck());
  }
  return map;
}

// The outcome of one expansion: the members as text, and what the printers asked of the method
// caller to get them.
struct Expanded {
  std::string members;
  std::map<std::string, int> calls;
  int irregular_calls = 0;
};

// Runs the object evaluator once with a reader, evaluator and counting caller of its own, so the
// counts belong to this expansion alone. The rules are those last set with Configure(). The
// members are turned into text before these helpers go out of scope.
Expanded ExpandObject(PrinterCallers* callers, const JvmObjectEvaluator::Options& options,
                      jobject object, bool is_watch_expression) {
  JvmClassMetadataReader reader;
  JvmObjectEvaluator evaluator(&reader);
  evaluator.Initialize(options);
  CountingMethodCaller caller(callers);
  std::vector<NamedJVariant> members;
  evaluator.Evaluate(&caller, object, is_watch_expression, &members);
  return Expanded{testing::DescribeMembers(members), caller.calls, caller.irregular_calls};
}

// The field view of `object`.
std::string FieldsOf(jobject object) {
  JvmClassMetadataReader reader;
  JniLocalRef cls = GetObjectClass(object);
  GenericTypeEvaluator generic;
  std::vector<NamedJVariant> members;
  // The null method caller shows that this view needs no Java calls. Tests use its text as the
  // expected result wherever a printer has to give way, without spelling out the JDK's private
  // fields.
  generic.Evaluate(nullptr, reader.GetClassMetadata(static_cast<jclass>(cls.get())), object,
                   false, &members);
  return testing::DescribeMembers(members);
}

// The expected text for a list from IntegerList: IntegerItems(2) gives "[0]=<Integer>0", a newline
// and "[1]=<Integer>1". No newline follows the last item, so a note must bring its own.
std::string IntegerItems(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i > 0 ? "\n" : "") + ("[" + std::to_string(i) + "]=<Integer>" + std::to_string(i));
  }
  return text;
}

TEST_CASE("Lists show their first items, a note at the limit, or that they are empty (JVM)") {
  PrinterCallers callers;
  // "$0" stays unfilled in the described text; the message's parameter comes after the "|", so a
  // case appends "10" to complete it.
  const std::string local_note =
      "\n=<void> note: Only first $0 items were captured. Use in an expression to see more items.|";
  struct Case {
    int size;
    bool is_watch_expression;
    std::string members;
    std::map<std::string, int> calls;
  };
  // The limit is 10 items for a local and 200 in a watch expression. At the limit hasNext is not
  // asked again, so exactly 10 items still get the note after 10 calls. Below it, one more hasNext
  // returns false: 9 items take 10 calls, and 10 watched items take 11. With 201 watched items,
  // the printer stops after 200 of each.
  const Case cases[] = {
      {10, false, IntegerItems(10) + local_note + "10", {{"iterator", 1}, {"hasNext", 10}, {"next", 10}}},
      {9, false, IntegerItems(9), {{"iterator", 1}, {"hasNext", 10}, {"next", 9}}},
      {10, true, IntegerItems(10), {{"iterator", 1}, {"hasNext", 11}, {"next", 10}}},
      {201, true, IntegerItems(200) + "\n=<void> note: Only first $0 items were captured.|200",
       {{"iterator", 1}, {"hasNext", 200}, {"next", 200}}},
      {0, false, "=<void> note: Empty collection", {{"iterator", 1}, {"hasNext", 1}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.size);
    CAPTURE(c.is_watch_expression);
    // Frees the local references of each case before the next list is built.
    testing::ScopedLocalFrame case_frame;
    JniLocalRef list = IntegerList(c.size);
    const Expanded expanded = ExpandObject(&callers, kEveryPrinter, list.get(), c.is_watch_expression);
    EXPECT_EQ(expanded.members, c.members);
    // Whole maps are compared, so a call to a method that is not listed fails the case as well.
    EXPECT(expanded.calls == c.calls);
    EXPECT_EQ(expanded.irregular_calls, 0);
  }
}

TEST_CASE("Maps with String keys are keyed by them; any other key leaves the entries by position (JVM)") {
  PrinterCallers callers;
  JniLocalRef a = JniToJavaString("a");
  JniLocalRef b = JniToJavaString("b");
  JniLocalRef one = BoxedInt(1);
  JniLocalRef two = BoxedInt(2);

  // The order is predictable: the hash codes of "a" and "b" are 97 and 98, which fall into buckets
  // 1 and 2 of a 16-bucket HashMap, so "a" is visited first.
  JniLocalRef strings = JavaHashMap({{a.get(), one.get()}, {b.get(), two.get()}});
  Expanded expanded = ExpandObject(&callers, kEveryPrinter, strings.get(), false);
  EXPECT_EQ(expanded.members, "[\"a\"]=<Integer>1\n[\"b\"]=<Integer>2");
  // entrySet, the iteration, then getKey for the check and getKey and getValue per entry.
  EXPECT(expanded.calls == std::map<std::string, int>{{"entrySet", 1}, {"iterator", 1},
                                                      {"hasNext", 3}, {"next", 2},
                                                      {"getKey", 4}, {"getValue", 2}});
  EXPECT_EQ(expanded.irregular_calls, 0);

  // Both a Map and an Iterable (of its keys): printed as a map.
  JniLocalRef both = NewJavaObject("com/vornel/zuvotest/members/Printed$MapAndIterable");
  JniLocalRef both_class = GetObjectClass(both.get());
  // The entry goes in through the object's own put(), since JavaHashMap builds only plain
  // HashMaps. "a" is then the key expected in the map view.
  JniLocalRef previous(jni()->CallObjectMethod(
      both.get(),
      jni()->GetMethodID(static_cast<jclass>(both_class.get()), "put",
                         "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"),
      a.get(), two.get()));
  REQUIRE_FALSE(jni()->ExceptionCheck());
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, both.get(), true).members, "[\"a\"]=<Integer>2");

  // Both entries read the same, so the expected text does not depend on the order in which the map
  // visits them.
  const std::string positional =
      "[0]=<Ljava/util/HashMap$Node;>\n[1]=<Ljava/util/HashMap$Node;>";
  struct Case {
    const char* name;
    JniLocalRef map;
    std::string members;
  };
  // One key that is not a String is enough to keep the whole map positional, even beside a String
  // key; a null key counts as such a key.
  Case cases[] = {
      {"an Integer key", JavaHashMap({{one.get(), a.get()}}), "[0]=<Ljava/util/HashMap$Node;>"},
      {"mixed keys", JavaHashMap({{a.get(), one.get()}, {two.get(), b.get()}}), positional},
      {"a null key", JavaHashMap({{a.get(), one.get()}, {nullptr, two.get()}}), positional},
  };
  for (Case& c : cases) {
    CAPTURE(std::string(c.name));
    EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, c.map.get(), false).members, c.members);
  }
}

// Sorts failures by what the reader sees: a refusal, a spent quota or a null result is replaced by
// the field view, while an exception from the Java method is shown, since it tells something about
// the object.
TEST_CASE("Failed calls: exceptions stay, refusals and null results give way to the fields (JVM)") {
  PrinterCallers callers;
  JniLocalRef strings = JavaHashMap({});
  JniLocalRef null_entries = NewJavaObject("com/vornel/zuvotest/members/Printed$NullEntrySetMap");
  JniLocalRef throwing = NewJavaObject("com/vornel/zuvotest/members/Printed$ThrowingEntrySetMap");
  JniLocalRef failing = NewJavaObject("com/vornel/zuvotest/members/Printed$FailingIterable");
  JniLocalRef null_iterator = NewJavaObject("com/vornel/zuvotest/members/Printed$NullIterable");

  // A refused entrySet: the map's fields.
  callers.Configure(Config::Method::Action::Allow,
                    {{"Ljava/util/HashMap;",
                      {PrinterTestRule("entrySet", "()Ljava/util/Set;",
                                       Config::Method::Action::Block)}}});
  // The expected text is computed from the same map, so it holds whatever fields the running JDK's
  // HashMap has.
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, strings.get(), false).members,
            FieldsOf(strings.get()));
  // So is a spent quota: interpreting the iterable's iterator takes more than five instructions.
  JniLocalRef slow = NewJavaObject("com/vornel/zuvotest/members/Printed$SlowIterable");
  callers.Configure(Config::Method::Action::Interpret, {}, {5, 5});
  {
    // The printer runs by itself first, to prove that the quota is what fails. The object
    // evaluator below meets the same failure and shows the field view instead.
    CountingMethodCaller caller(&callers);
    IterableTypeEvaluator iterable;
    std::vector<NamedJVariant> members;
    iterable.Evaluate(&caller, slow.get(), false, &members);
    EXPECT_EQ(testing::DescribeMembers(members), std::string("=<void> error: ") +
                                                     InterpreterQuotaExceeded);
  }
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, slow.get(), false).members,
            "=<void> note: Object has no fields");
  // Calls are allowed again, with the default quota, so the failures below come from the objects
  // themselves.
  callers.Configure(Config::Method::Action::Allow);

  // A null entry set or iterator is one error, which also gives way to the fields.
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, null_entries.get(), false).members,
            "keySet=null\nvalues=null\nsize=<int>3");
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, null_iterator.get(), false).members,
            "=<void> note: Object has no fields");
  // An exception thrown by the method is the result.
  const std::string thrown = ExpandObject(&callers, kEveryPrinter, throwing.get(), false).members;
  EXPECT_EQ(thrown, "=<void> error: An exception occurred: $0|java.lang.IllegalStateException");
  // Items before an error stay, with the error after them.
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, failing.get(), false).members,
            "[0]=<Integer>1\n[1]=<Integer>2\n"
            "=<void> error: An exception occurred: $0|java.lang.IllegalStateException");
}

// Calls the printers without the object evaluator, which would replace some of these errors with
// the object's fields.
TEST_CASE("The printers themselves report null results and failed calls as members (JVM)") {
  PrinterCallers callers;
  JniLocalRef null_entries = NewJavaObject("com/vornel/zuvotest/members/Printed$NullEntrySetMap");
  JniLocalRef null_iterator = NewJavaObject("com/vornel/zuvotest/members/Printed$NullIterable");
  JniLocalRef k = JniToJavaString("k");
  JniLocalRef v = JniToJavaString("v");
  JniLocalRef entry_class = LoadedJavaClass("java/util/AbstractMap$SimpleEntry");
  const jmethodID new_entry =
      jni()->GetMethodID(static_cast<jclass>(entry_class.get()), "<init>",
                         "(Ljava/lang/Object;Ljava/lang/Object;)V");
  JniLocalRef entry(
      jni()->NewObject(static_cast<jclass>(entry_class.get()), new_entry, k.get(), v.get()));
  JniLocalRef one = BoxedInt(1);
  JniLocalRef integer_keyed(
      jni()->NewObject(static_cast<jclass>(entry_class.get()), new_entry, one.get(), v.get()));
  REQUIRE(entry != nullptr);
  REQUIRE(integer_keyed != nullptr);
  JvmClassMetadataReader reader;
  // The printers take class metadata, but the results here come from method calls, so the entry
  // for a null class will do. It is a reference obtained from `reader`, which has to stay in
  // scope.
  const ClassMetadataReader::Entry& no_metadata = reader.GetClassMetadata(nullptr);
  std::vector<NamedJVariant> members;

  // Made while every call is allowed, and it stays so after the Configure() below; the key cases
  // depend on that.
  CountingMethodCaller plain(&callers);
  MapTypeEvaluator map;
  EXPECT_EQ(map.GetEvaluatorName(), "MapTypeEvaluator");
  // `members` is not cleared between these evaluations, and each expected text holds just the
  // latest result, so Evaluate must replace what the list held.
  map.Evaluate(&plain, no_metadata, null_entries.get(), false, &members);
  EXPECT_EQ(testing::DescribeMembers(members), "=<void> error: Null pointer dereference");
  IterableTypeEvaluator iterable;
  EXPECT_EQ(iterable.GetEvaluatorName(), "IterableTypeEvaluator");
  iterable.Evaluate(&plain, no_metadata, null_iterator.get(), true, &members);
  EXPECT_EQ(testing::DescribeMembers(members), "=<void> error: Null pointer dereference");

  MapEntryTypeEvaluator entries;
  EXPECT_EQ(entries.GetEvaluatorName(), "MapEntryTypeEvaluator");
  entries.Evaluate(&plain, no_metadata, entry.get(), false, &members);
  EXPECT_EQ(testing::DescribeMembers(members), "key=\"k\"\nvalue=\"v\"");
  // A refused getKey does not stop getValue.
  callers.Configure(Config::Method::Action::Allow,
                    {{"Ljava/util/AbstractMap$SimpleEntry;",
                      {PrinterTestRule("getKey", "()Ljava/lang/Object;",
                                       Config::Method::Action::Block)}}});
  // Must be made after Configure() to come under the rule that blocks getKey.
  CountingMethodCaller no_keys(&callers);
  entries.Evaluate(&no_keys, no_metadata, entry.get(), false, &members);
  EXPECT_EQ(testing::DescribeMembers(members),
            "key=<void> error: Calling $0 is not allowed|java.util.AbstractMap.SimpleEntry.getKey\n"
            "value=\"v\"");
  // Both methods were asked for once: the refused call is counted too.
  EXPECT(no_keys.calls == std::map<std::string, int>{{"getKey", 1}, {"getValue", 1}});

  struct KeyCase {
    const char* name;
    MethodCaller* caller;
    jobject entry;
    WellKnownJClass key_class;
  };
  // A key that cannot be read, because the call is refused or the entry is null, gives Unknown
  // just as an Integer key does. A map with such a key is therefore not keyed by strings.
  const KeyCase key_cases[] = {
      {"String key", &plain, entry.get(), WellKnownJClass::String},
      {"Integer key", &plain, integer_keyed.get(), WellKnownJClass::Unknown},
      {"refused getKey", &no_keys, entry.get(), WellKnownJClass::Unknown},
      {"null entry", &plain, nullptr, WellKnownJClass::Unknown},
  };
  for (const KeyCase& c : key_cases) {
    CAPTURE(std::string(c.name));
    EXPECT_EQ(static_cast<int>(entries.GetKeyWellKnownJClass(c.caller, c.entry)),
              static_cast<int>(c.key_class));
  }

  // Notes alone are left as they are.
  members.clear();
  members.push_back(NoteMember(UserMessage(EmptyCollection)));
  // The list holds no entry to take a key from, so it must come back unchanged.
  map.TryInlineMap(&plain, &members);
  EXPECT_EQ(testing::DescribeMembers(members), "=<void> note: Empty collection");
}

TEST_CASE("Big numbers show their text; refused, or with the printer off, their fields (JVM)") {
  PrinterCallers callers;
  // Larger than the greatest Java long, 9223372036854775807, so the digits must come from the
  // object's own text.
  JniLocalRef text = JniToJavaString("12345678901234567890");
  JniLocalRef big_integer =
      NewJavaObject("java/math/BigInteger", "(Ljava/lang/String;)V", text.get());
  // The printer has to accept classes derived from a big number, not only the JDK's own.
  JniLocalRef subclass = NewJavaObject("com/vornel/zuvotest/members/Printed$BigSubclass",
                                       "(Ljava/lang/String;)V", text.get());
  JniLocalRef decimal_text = JniToJavaString("3.25");
  JniLocalRef big_decimal =
      NewJavaObject("java/math/BigDecimal", "(Ljava/lang/String;)V", decimal_text.get());
  for (jobject number : {big_integer.get(), subclass.get()}) {
    const Expanded expanded = ExpandObject(&callers, kEveryPrinter, number, false);
    EXPECT_EQ(expanded.members, "toString=\"12345678901234567890\"");
    // One toString call is all the printer makes.
    EXPECT(expanded.calls == std::map<std::string, int>{{"toString", 1}});
  }
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, big_decimal.get(), true).members, "toString=\"3.25\"");
  callers.Configure(Config::Method::Action::Allow,
                    {{"Ljava/math/BigDecimal;",
                      {PrinterTestRule("toString", "()Ljava/lang/String;",
                                       Config::Method::Action::Block)}}});
  EXPECT_EQ(ExpandObject(&callers, kEveryPrinter, big_decimal.get(), true).members,
            FieldsOf(big_decimal.get()));
  // Calls are allowed again so that the field view below can come only from the switched-off
  // printer, not from a refusal.
  callers.Configure(Config::Method::Action::Allow);
  const Expanded off = ExpandObject(&callers, JvmObjectEvaluator::Options{true, true, true, false},
                                    big_decimal.get(), false);
  EXPECT_EQ(off.members, FieldsOf(big_decimal.get()));
  // With the printer off toString is not even asked for, unlike the blocked case above, where the
  // call is made and refused.
  EXPECT(off.calls.empty());
  EXPECT_EQ(StringableTypeEvaluator().GetEvaluatorName(), "StringableTypeEvaluator");
}

}  // namespace
}  // namespace zuraradi::zuvo
