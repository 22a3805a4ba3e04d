/*
 * Runs the object evaluator in a live JVM and compares the chosen printers and the resulting
 * members, rendered as text, with expected strings. The cases open a local frame before creating
 * JNI references and initialize an evaluator before using it. A recording method caller takes the
 * place of real Java calls, so an empty call list shows that a result was produced without asking
 * for one. Captured log records check the lines written on failure.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_object_evaluator.h"

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/generic_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/members_testing.h"
#include "zuraradi/zuvo/debuglets/java/recording_method_caller.h"

namespace zuraradi::zuvo {
namespace {

// The values are positional, one per flag of Options; a flag added there later would stay false
// here until a value is added.
constexpr JvmObjectEvaluator::Options kAllPrinters{true, true, true, true};

JniLocalRef LoadedTestClass(const char* name) {
  // FindClass takes names with slashes, `$` before a nested class, and array signatures such as
  // `[Z`.
  JniLocalRef cls(jni()->FindClass(name));
  REQUIRE(cls != nullptr);
  return cls;
}

// A new object of `class_name` made by its constructor of no arguments.
JniLocalRef NewDefaultObject(const char* class_name) {
  JniLocalRef cls = LoadedTestClass(class_name);
  // JNI looks up a constructor as a method named `<init>` that returns void. A class without a
  // constructor of no arguments stops the test at the next check.
  const jmethodID constructor =
      jni()->GetMethodID(static_cast<jclass>(cls.get()), "<init>", "()V");
  REQUIRE(constructor != nullptr);
  JniLocalRef object(jni()->NewObject(static_cast<jclass>(cls.get()), constructor));
  REQUIRE(object != nullptr);
  return object;
}

std::string ExpandWithEvaluator(JvmObjectEvaluator* evaluator, MethodCaller* method_caller, jobject object,
                   bool is_watch_expression = false) {
  // The list starts with a leftover member so that the callers' comparisons also prove that
  // Evaluate clears it; otherwise `stale` would show up in the text.
  std::vector<NamedJVariant> members = {NamedJVariant{"stale", JVariant::Int(1), {}, {}}};
  evaluator->Evaluate(method_caller, object, is_watch_expression, &members);
  return testing::DescribeMembers(members);
}

TEST_CASE("A string is one member; a null object an internal error with its log line (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JvmObjectEvaluator evaluator(&reader);
  evaluator.Initialize(kAllPrinters);
  testing::RecordingMethodCaller caller;
  JniLocalRef text = JniToJavaString("hello");
  // The single member has no name, so its text begins with the equals sign.
  EXPECT_EQ(ExpandWithEvaluator(&evaluator, &caller, text.get()), "=\"hello\" String");

  ::testing::LogRecords log({"jvm_object_evaluator.cc"});
  const std::string null_members = ExpandWithEvaluator(&evaluator, &caller, nullptr);
  // Only the start of the text is compared, because the message goes on with a source line number
  // that moves when the evaluator is edited.
  EXPECT(null_members.rfind("=<void> error: Internal error at $0:$1|jvm_object_evaluator|", 0) == 0);
  EXPECT(log.Take() == std::vector<std::string>{"E GetObjectClass failed"});
  // Covers both calls above: neither the string nor the null object led to a method call.
  EXPECT(caller.calls.empty());
}

TEST_CASE("SelectEvaluator takes arrays by element kind, then map, iterable, entry, big numbers, fields (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JvmObjectEvaluator all(&reader);
  all.Initialize(kAllPrinters);
  // With all options off, classes that are not arrays should fall to the field printer, while
  // arrays keep theirs.
  JvmObjectEvaluator none(&reader);
  none.Initialize(JvmObjectEvaluator::Options{});
  struct Case {
    const char* class_name;
    const char* with_all;
    const char* with_none;
  };
  // Some rows pin the order of the tests: MapAndIterable fits two printers and must get the map
  // one, and IterableEntry must get the iterable one before the entry one. BigSubclass shows that
  // subclasses count. `[[I` is an array whose elements are themselves arrays, so it goes to the
  // jobject printer and not to the jint one.
  const Case cases[] = {
      {"java/util/HashMap", "MapTypeEvaluator", "GenericTypeEvaluator"},
      {"com/vornel/zuvotest/members/Printed$MapAndIterable", "MapTypeEvaluator",
       "GenericTypeEvaluator"},
      {"java/util/ArrayList", "IterableTypeEvaluator", "GenericTypeEvaluator"},
      {"com/vornel/zuvotest/members/Printed$IterableEntry", "IterableTypeEvaluator",
       "GenericTypeEvaluator"},
      {"java/util/AbstractMap$SimpleEntry", "MapEntryTypeEvaluator", "GenericTypeEvaluator"},
      {"java/math/BigDecimal", "StringableTypeEvaluator", "GenericTypeEvaluator"},
      {"com/vornel/zuvotest/members/Printed$BigSubclass", "StringableTypeEvaluator",
       "GenericTypeEvaluator"},
      {"java/lang/Thread", "GenericTypeEvaluator", "GenericTypeEvaluator"},
      {"[Z", "ArrayTypeEvaluator<jboolean>", "ArrayTypeEvaluator<jboolean>"},
      {"[C", "ArrayTypeEvaluator<jchar>", "ArrayTypeEvaluator<jchar>"},
      {"[D", "ArrayTypeEvaluator<jdouble>", "ArrayTypeEvaluator<jdouble>"},
      {"[[I", "ArrayTypeEvaluator<jobject>", "ArrayTypeEvaluator<jobject>"},
      {"[Ljava/util/HashMap;", "ArrayTypeEvaluator<jobject>", "ArrayTypeEvaluator<jobject>"},
  };
  for (const Case& c : cases) {
    // Names the class in the failure report, since the rows share the same checks.
    CAPTURE(c.class_name);
    JniLocalRef cls = LoadedTestClass(c.class_name);
    const ClassMetadataReader::Entry& metadata =
        reader.GetClassMetadata(static_cast<jclass>(cls.get()));
    TypeEvaluator* chosen = all.SelectEvaluator(static_cast<jclass>(cls.get()), metadata);
    REQUIRE(chosen != nullptr);
    EXPECT_EQ(chosen->GetEvaluatorName(), c.with_all);
    chosen = none.SelectEvaluator(static_cast<jclass>(cls.get()), metadata);
    REQUIRE(chosen != nullptr);
    EXPECT_EQ(chosen->GetEvaluatorName(), c.with_none);
  }

  // An array record whose element kind has no printer.
  ClassMetadataReader::Entry odd;
  // The element type is void, which maps to slot 0, the one left empty; that is the 0 in the
  // expected log line.
  odd.signature = JSignature{JType::Object, "[V"};
  ::testing::LogRecords log({"jvm_object_evaluator.cc", "type_util.cc"});
  // A null class will do because the array branch returns before the class is used.
  EXPECT(all.SelectEvaluator(nullptr, odd) == nullptr);
  const std::vector<std::string> lines = log.Take();
  // Guards the call to back(), which is undefined on an empty vector.
  REQUIRE_FALSE(lines.empty());
  // Only the last line is compared, as type_util.cc is captured too and may log before the
  // evaluator does.
  EXPECT_EQ(lines.back(), "E Invalid array type 0");
}

TEST_CASE("Objects show their fields by declared type, notes when there are none or some are hidden (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JvmObjectEvaluator evaluator(&reader);
  evaluator.Initialize(kAllPrinters);
  testing::RecordingMethodCaller caller;

  JniLocalRef declared = NewDefaultObject("com/vornel/zuvotest/members/Printed$Declared");
  // Both fields hold the same text, but only the second is labelled String: the label follows the
  // declared type, not the class of the value.
  EXPECT_EQ(ExpandWithEvaluator(&evaluator, &caller, declared.get()),
            "declaredObject=\"text\"\n"
            "declaredString=\"text\" String\n"
            "numbers=<[I> Array");
  JniLocalRef empty = NewDefaultObject("com/vornel/zuvotest/members/Hierarchy$NoFields");
  // An object without fields gives an unnamed note rather than an empty list, so it can be told
  // from a missing result.
  EXPECT_EQ(ExpandWithEvaluator(&evaluator, &caller, empty.get()), "=<void> note: Object has no fields");
  EXPECT(caller.calls.empty());

  // The record's flag and data-hidden readers, as a policy leaves them.
  ClassMetadataReader::Entry all_hidden;
  all_hidden.instance_fields_omitted = true;
  GenericTypeEvaluator generic;
  std::vector<NamedJVariant> members;
  // The printer is called directly with a handmade record. The object does have fields, yet none
  // are listed, because the printer goes by the record and not by the object's class.
  generic.Evaluate(&caller, all_hidden, declared.get(), false, &members);
  EXPECT_EQ(testing::DescribeMembers(members),
            "=<void> note: Non-public fields of system classes omitted");

  ClassMetadataReader::Entry data_hidden;
  data_hidden.instance_fields_omitted = true;
  // The field id is null here; the expected result is the hidden-data message in place of a value.
  data_hidden.instance_fields.push_back(std::make_unique<JvmInstanceFieldReader>(
      "declaredString", nullptr, JSignature{JType::Object, "Ljava/lang/String;"}, true,
      FormatMessageModel{"Hidden by $0", {"policy"}}));
  // The list still holds the note from the previous call. The expected text has that note once,
  // after the field, so the printer must start afresh and put the omission note last.
  generic.Evaluate(&caller, data_hidden, declared.get(), true, &members);
  EXPECT_EQ(testing::DescribeMembers(members),
            "declaredString=<void> note: Hidden by $0|policy\n"
            "=<void> note: Non-public fields of system classes omitted");
}

}  // namespace
}  // namespace zuraradi::zuvo
