/*
 * Exercises the readers factory, and the field and local readers it hands out, against a running
 * JVM with the fixture classes. Most cases build a FrameProbe, create a factory from its
 * evaluators and a method of Frames, and compare results as text: classes by signature, methods by
 * MethodTexts, values by ToString and errors by MessageText. Later cases construct readers
 * directly, to reach states such as a collected class, a preset read error or a void type. Several
 * put a known value in the output first, to show that a failed read leaves it unchanged.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_instance_field_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_local_variable_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_object_array_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_primitive_array_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_static_field_reader.h"

namespace zuraradi::zuvo {
namespace {

using testing::FrameProbe;

// Joins the unexpanded format and its parameters with " | ", so that one comparison checks both,
// including the parameter order: "Identifier $0 not found | nope".
std::string MessageText(const FormatMessageModel& message) {
  std::string text = message.format;
  for (const std::string& parameter : message.parameters) text += " | " + parameter;
  return text;
}

TEST_CASE(
    "FindClassByName: the name, java.lang, the package, then one class-path candidate (JVM)") {
  FrameProbe probe;
  // Stands in for the class path. The lists with several entries are deliberately unsorted, so
  // that the expected messages also prove the sorting: Two is given as b, a and reported as
  // a.Util, b.Util.
  probe.class_path_lookup.candidates = {
      {"Widget", {"Lcom/vornel/zuvoexpr/sub/Widget;"}},
      {"Unloaded", {"Lcom/vornel/zuvoexpr/sub/Unloaded;"}},
      {"Two", {"Lb/Util;", "La/Util;"}},
      {"Three", {"Lc/Util;", "La/Util;", "Lb/Util;"}},
      {"Five", {"Le/Util;", "Lc/Util;", "Ld/Util;", "La/Util;", "Lb/Util;"}},
      // Ambiguous although one of them is loaded.
      {"Gadget", {"Lcom/vornel/zuvoexpr/sub/Widget;", "Lz/Widget;"}},
  };
  struct Case {
    const char* name;
    const char* signature;  // of the class found, or "" when none
    const char* error;
  };
  // The first five are found in the index without the class path; Widget is in none of the tried
  // packages and is reached through its single candidate. The remaining rows fail, one for each
  // kind of message, with Five naming three matches and counting 2 more.
  const Case cases[] = {
      {"Process", "LProcess;", ""},  // the default package's, before java.lang's
      {"String", "Ljava/lang/String;", ""},
      {"java.util.Map", "Ljava/util/Map;", ""},
      {"Helper", "Lcom/vornel/zuvoexpr/Helper;", ""},
      {"Frames.Inner", "Lcom/vornel/zuvoexpr/Frames$Inner;", ""},
      {"Widget", "Lcom/vornel/zuvoexpr/sub/Widget;", ""},
      {"Nowhere", "", "Identifier $0 not found | Nowhere"},
      {"Unloaded", "",
       "Java class $0 has not been loaded yet (Class signature is $1) | "
       "com.vornel.zuvoexpr.sub.Unloaded | Lcom/vornel/zuvoexpr/sub/Unloaded;"},
      {"Two", "",
       "The identifier $0 is ambiguous (possible matches: $1, $2) | Two | a.Util | b.Util"},
      {"Three", "",
       "The identifier $0 is ambiguous (possible matches: $1, $2, $3) | Three | a.Util | b.Util | "
       "c.Util"},
      {"Five", "",
       "The identifier $0 is ambiguous (possible matches: $1, $2, $3 and $4 more) | Five | a.Util "
       "| b.Util | c.Util | 2"},
      {"Gadget", "",
       "The identifier $0 is ambiguous (possible matches: $1, $2) | Gadget | "
       "com.vornel.zuvoexpr.sub.Widget | z.Widget"},
  };
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true), 0);
  EXPECT_EQ(factory.GetEvaluationPointClassName(), "com.vornel.zuvoexpr.Frames");
  // A method of a nested class, to check that the dollar sign of the binary name comes out as a
  // dot.
  const jmethodID inner_method = jni()->GetMethodID(
      testing::ExpressionTestClass("com.vornel.zuvoexpr.Frames$Inner"), "probeHere", "()V");
  REQUIRE(inner_method != nullptr);
  EXPECT_EQ(JvmReadersFactory(&probe.evaluators, inner_method, 0).GetEvaluationPointClassName(),
            "com.vornel.zuvoexpr.Frames.Inner");
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    // Starts with a stale message, so that the rows expecting an empty error prove that success
    // clears it.
    FormatMessageModel error{"left from before", {"x"}};
    JniLocalRef cls(factory.FindClassByName(c.name, &error));
    EXPECT_EQ(cls == nullptr ? "" : GetClassSignature(cls.get()), c.signature);
    EXPECT_EQ(MessageText(error), c.error);
  }
}

TEST_CASE("IsAssignable holds between loaded classes only, never for arrays (JVM)") {
  FrameProbe probe;
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true), 0);
  struct Case {
    const char* from;
    const char* to;
    bool assignable;
  };
  // The first two rows swap the same pair, which would expose reversed arguments in the JNI call.
  // NotLoaded appears once on each side because the two classes are looked up separately, and "[I"
  // to itself shows that arrays are refused before any comparison.
  const Case cases[] = {
      {"Ljava/lang/String;", "Ljava/lang/Object;", true},
      {"Ljava/lang/Object;", "Ljava/lang/String;", false},
      {"Lcom/vornel/zuvoexpr/Frames;", "Lcom/vornel/zuvoexpr/Labelled;", true},
      {"[I", "[I", false},
      {"[Ljava/lang/String;", "Ljava/lang/Object;", false},
      {"Lcom/vornel/zuvoexpr/NotLoaded;", "Ljava/lang/Object;", false},
      {"Ljava/lang/String;", "Lcom/vornel/zuvoexpr/NotLoaded;", false},
  };
  for (const Case& c : cases) {
    const std::string from = c.from, to = c.to;
    CAPTURE(from);
    CAPTURE(to);
    EXPECT_EQ(factory.IsAssignable(c.from, c.to), c.assignable);
  }
}

TEST_CASE("CreateArrayReader picks the reader of the element type (JVM)") {
  FrameProbe probe;
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true), 0);
  // The factory returns the base type, so a dynamic_cast is what reveals which reader was chosen.
  auto is_object_reader = [](const std::unique_ptr<ArrayReader>& reader) {
    return dynamic_cast<JvmObjectArrayReader*>(reader.get()) != nullptr;
  };
  // An array of arrays has objects as its elements, whatever the innermost type is.
  EXPECT(is_object_reader(factory.CreateArrayReader(JSignature{JType::Object, "[[I"})));
  EXPECT(is_object_reader(factory.CreateArrayReader(JSignature{JType::Object, "[Ljava/a/B;"})));
  EXPECT(dynamic_cast<JvmPrimitiveArrayReader<int>*>(
             factory.CreateArrayReader(JSignature{JType::Object, "[I"}).get()) != nullptr);
  EXPECT(dynamic_cast<JvmPrimitiveArrayReader<unsigned short>*>(
             factory.CreateArrayReader(JSignature{JType::Object, "[C"}).get()) != nullptr);
  // The three null results have different causes: an object that is no array, an array of void,
  // and a type that is no object at all.
  EXPECT(factory.CreateArrayReader(JSignature{JType::Object, "Ljava/lang/String;"}) == nullptr);
  EXPECT(factory.CreateArrayReader(JSignature{JType::Object, "[V"}) == nullptr);
  EXPECT(factory.CreateArrayReader(JSignature{JType::Int, ""}) == nullptr);
}

// Each text starts with the class recorded in the method, which lets the tests tell an inherited
// method from one declared in the class searched.
std::vector<std::string> MethodTexts(const std::vector<ClassMetadataReader::Method>& methods) {
  std::vector<std::string> texts;
  for (const auto& method : methods) {
    texts.push_back(method.class_signature.object_signature + " " + method.name + method.signature +
                    (method.is_static() ? " static" : ""));
  }
  return texts;
}

TEST_CASE("Method lookups see the class, its superclasses and interfaces, overrides once (JVM)") {
  FrameProbe probe;
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("fieldOfThis", "()V", false), 0);
  std::vector<ClassMetadataReader::Method> methods;
  FormatMessageModel error;
  REQUIRE(factory.FindInstanceMethods(testing::kFramesSignature, "describe", &methods, &error));
  // Exactly one entry, from Frames: a declaration that it overrides must not be listed a second
  // time.
  EXPECT(MethodTexts(methods) ==
         std::vector<std::string>{"Lcom/vornel/zuvoexpr/Frames; describe()Ljava/lang/String;"});
  REQUIRE(factory.FindInstanceMethods(testing::kFramesSignature, "label", &methods, &error));
  // Found by searching Frames but recorded under the interface that declares it; hashCode below is
  // likewise recorded under Object.
  EXPECT(MethodTexts(methods) ==
         std::vector<std::string>{"Lcom/vornel/zuvoexpr/Labelled; label()Ljava/lang/String;"});
  REQUIRE(factory.FindInstanceMethods(testing::kFramesSignature, "hashCode", &methods, &error));
  EXPECT(MethodTexts(methods) == std::vector<std::string>{"Ljava/lang/Object; hashCode()I"});
  // A static method is no instance method, and the other way round.
  REQUIRE(factory.FindInstanceMethods(testing::kFramesSignature, "make", &methods, &error));
  // The lookup still succeeds, since the class exists; only the list is empty, and it no longer
  // holds the hashCode entry from the call before.
  EXPECT(methods.empty());
  // The unqualified static lookup starts at Frames, the class of the probed method, and reaches a
  // static method recorded under Base.
  EXPECT(MethodTexts(factory.FindStaticMethods("make")) ==
         std::vector<std::string>{"Lcom/vornel/zuvoexpr/Base; make()Ljava/lang/String; static"});
  EXPECT(factory.FindStaticMethods("describe").empty());
  EXPECT(MethodTexts(factory.FindLocalInstanceMethods("describe")) ==
         std::vector<std::string>{"Lcom/vornel/zuvoexpr/Frames; describe()Ljava/lang/String;"});
  // Math is written without its package and so also goes through the java.lang step of
  // FindClassByName.
  REQUIRE(factory.FindStaticMethods("Math", "abs", &methods, &error));
  EXPECT_EQ(methods.size(), 4u);  // int, long, float and double
  // None of the successful lookups so far left a message behind.
  EXPECT(error.format.empty());

  EXPECT_FALSE(
      factory.FindInstanceMethods("Lcom/vornel/zuvoexpr/NotLoaded;", "f", &methods, &error));
  EXPECT_EQ(MessageText(error),
            "Java class $0 has not been loaded yet (Class signature is $1) | "
            "com.vornel.zuvoexpr.NotLoaded | Lcom/vornel/zuvoexpr/NotLoaded;");
  EXPECT_FALSE(factory.FindStaticMethods("Nowhere", "f", &methods, &error));
  EXPECT_EQ(MessageText(error), "Identifier $0 not found | Nowhere");

  // The metadata of a class is built once.
  jclass frames = testing::ExpressionTestClass("com.vornel.zuvoexpr.Frames");
  // Comparing addresses, not contents, shows that the second call returns the same cached entry.
  EXPECT(&probe.class_metadata_reader.GetClassMetadata(frames) ==
         &probe.class_metadata_reader.GetClassMetadata(frames));

  // A static method's frame has no "this", so no instance methods of its own.
  JvmReadersFactory static_factory(&probe.evaluators,
                                   probe.FramesMethod("staticMethod", "()V", true), 0);
  EXPECT(static_factory.FindLocalInstanceMethods("describe").empty());
  EXPECT(static_factory.CreateLocalInstanceReader() == nullptr);
}

TEST_CASE("A field hidden by a subclass's field of the same name reads the subclass's (JVM)") {
  // Loaded before the probe's indexer lists the loaded classes.
  JniLocalRef shadowing(jni()->FindClass("com/vornel/zuvotest/members/Hierarchy$Shadowing"));
  REQUIRE(shadowing != nullptr);
  FrameProbe probe;
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true), 0);
  // A real object is needed because the wrong choice of field would still give a reader; only the
  // value read shows which declaration it belongs to.
  JniLocalRef object(jni()->NewObject(
      static_cast<jclass>(shadowing.get()),
      jni()->GetMethodID(static_cast<jclass>(shadowing.get()), "<init>", "()V")));
  REQUIRE(object != nullptr);
  struct Case {
    const char* field;
    const char* value;
  };
  // For c1 the subclass's own value, 40, must come back, which depends on the factory searching
  // the instance fields from the end of the list.
  for (const Case& c : {Case{"c1", "<int>40"}, Case{"a1", "<int>1"}}) {
    CAPTURE(c.field);
    FormatMessageModel error;
    std::unique_ptr<InstanceFieldReader> reader = factory.CreateInstanceFieldReader(
        "Lcom/vornel/zuvotest/members/Hierarchy$Shadowing;", c.field, &error);
    REQUIRE(reader != nullptr);
    JVariant value;
    REQUIRE(reader->ReadValue(object.get(), &value, &error));
    EXPECT_EQ(value.ToString(false), c.value);
  }
}

// Covers the distinct messages: a class that is not loaded, an instance field missing from a known
// class, an unqualified static name, and a static field missing from a named class.
TEST_CASE("Field lookups report what is missing (JVM)") {
  FrameProbe probe;
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true), 0);
  FormatMessageModel error;
  EXPECT(factory.CreateInstanceFieldReader("Lcom/vornel/zuvoexpr/NotLoaded;", "f", &error) ==
         nullptr);
  EXPECT_EQ(MessageText(error),
            "Java class $0 has not been loaded yet (Class signature is $1) | "
            "com.vornel.zuvoexpr.NotLoaded | Lcom/vornel/zuvoexpr/NotLoaded;");
  EXPECT(factory.CreateInstanceFieldReader(testing::kFramesSignature, "nope", &error) == nullptr);
  EXPECT_EQ(MessageText(error),
            "Instance field $0 not found in class $1 | nope | "
            "com.vornel.zuvoexpr.Frames");
  EXPECT(factory.CreateStaticFieldReader("nope", &error) == nullptr);
  EXPECT_EQ(MessageText(error), "Identifier $0 not found | nope");
  // Helper resolves through the package of Frames, so this fails at the field and not at the
  // class; the message keeps the short class name that was passed in.
  EXPECT(factory.CreateStaticFieldReader("Helper", "nope", &error) == nullptr);
  EXPECT_EQ(MessageText(error), "Static field $0 not found in class $1 | nope | Helper");
  // A static field is no instance field.
  EXPECT(factory.CreateInstanceFieldReader(testing::kFramesSignature, "sink", &error) == nullptr);
}

TEST_CASE(
    "A static field reader after ReleaseRef fails with site 77; clones keep the class (JVM)") {
  FrameProbe probe;
  testing::ScopedLocalFrame frame;
  JvmReadersFactory factory(&probe.evaluators, probe.FramesMethod("staticMethod", "()V", true), 0);
  FormatMessageModel error;
  std::unique_ptr<StaticFieldReader> reader =
      factory.CreateStaticFieldReader("Helper", "VALUE", &error);
  REQUIRE(reader != nullptr);
  // Taken before the release below, to show that the clone holds the class by a reference of its
  // own.
  std::unique_ptr<StaticFieldReader> clone = reader->Clone();
  JVariant value;
  REQUIRE(reader->ReadValue(&value, &error));
  EXPECT_EQ(value.ToString(false), "<int>9");

  reader->ReleaseRef();
  reader->ReleaseRef();  // nothing more to release
  // A marker different from the field's 9, so that the check after the failed read can tell an
  // untouched value from one that was written.
  value = JVariant::Int(1);
  EXPECT_FALSE(reader->ReadValue(&value, &error));
  EXPECT_EQ(MessageText(error), "Internal error at $0:$1 | jvm_static_field_reader | 77");
  EXPECT_EQ(value.ToString(false), "<int>1");

  // Destroying the original must not affect its clone either.
  reader.reset();
  REQUIRE(clone->ReadValue(&value, &error));
  EXPECT_EQ(value.ToString(false), "<int>9");
}

TEST_CASE("A static field reader does not keep its class loaded; reads fail once the class is "
          "gone (JVM)") {
  testing::DebuggerTestEnv();
  testing::ScopedLocalFrame frame;
  JNIEnv* env = jni();
  // A loader of our own, so that nothing else holds the class.
  JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_TEST_CLASSES_DIR);
  // JNI_TRUE asks forName to initialize the class, so its static initializer has run by the time
  // the counter is read.
  JniLocalRef cls = jniproxy::Class()
                        ->forName("com.vornel.zuvotest.classfile.LazyInit", JNI_TRUE, loader.get())
                        .Release();
  REQUIRE(cls != nullptr);
  // Borrows the reference held by cls, so it must not be used after cls.reset() below.
  const jclass klass = static_cast<jclass>(cls.get());
  const jfieldID counter = env->GetStaticFieldID(klass, "counter", "I");
  REQUIRE(counter != nullptr);
  JvmStaticFieldReader reader(klass, "counter", counter, JSignature{JType::Int, ""}, false, {});
  std::unique_ptr<StaticFieldReader> clone = reader.Clone();
  // A strong global reference held by either reader would pin the class, and through it the
  // loader, and make the collection below impossible.
  EXPECT_EQ(testing::CountJniRoots(cls.get()).global, 0);
  JVariant value;
  FormatMessageModel error;
  // Proves that the clone works while the class is alive, so the later failure can only come from
  // the class having gone.
  REQUIRE(clone->ReadValue(&value, &error));
  EXPECT_EQ(value.ToString(false), "<int>7");

  // With the test's own references gone, the class and its loader are collected.
  jweak watch = env->NewWeakGlobalRef(cls.get());
  // Both have to go: a class refers to its loader and the loader to its classes, so either
  // reference would keep the pair reachable.
  cls.reset();
  loader.reset();
  JniLocalRef system(env->FindClass("java/lang/System"));
  const jmethodID gc = env->GetStaticMethodID(static_cast<jclass>(system.get()), "gc", "()V");
  // System.gc is only a request, so it is repeated until the weak reference clears, at most 20
  // times so that a leaked reference fails the test instead of hanging it.
  for (int i = 0; i < 20 && !env->IsSameObject(watch, nullptr); ++i) {
    env->CallStaticVoidMethod(static_cast<jclass>(system.get()), gc);
  }
  EXPECT(env->IsSameObject(watch, nullptr));
  env->DeleteWeakGlobalRef(watch);
  value = JVariant::Int(1);
  // The reader is still intact here, unlike after ReleaseRef, and reports a site of its own, 90
  // instead of 77.
  EXPECT_FALSE(reader.ReadValue(&value, &error));
  EXPECT_EQ(MessageText(error), "Internal error at $0:$1 | jvm_static_field_reader | 90");
  EXPECT_EQ(value.ToString(false), "<int>1");
  // The failure must travel only in the message; a Java exception left pending would disturb the
  // JNI calls that follow.
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_CASE("Readers built with a read error yield exactly that message (JVM)") {
  FrameProbe probe;
  // A message no reader would produce itself, so finding it in error proves that it was passed
  // through unchanged.
  const FormatMessageModel hidden{"Hidden by $0", {"policy"}};
  jvmtiLocalVariableEntry entry{};
  entry.start_location = 0;
  entry.length = -1;
  // The JVMTI structure declares its strings as char*, hence the casts on the literals.
  entry.name = const_cast<char*>("argument");
  entry.signature = const_cast<char*>("I");
  entry.slot = 0;
  JvmLocalVariableReader local(entry, true, true, hidden);
  jclass helper = testing::ExpressionTestClass("com.vornel.zuvoexpr.Helper");
  jfieldID helper_value = jni()->GetStaticFieldID(helper, "VALUE", "I");
  JvmStaticFieldReader static_field(helper, "VALUE", helper_value, JSignature{JType::Int, ""}, true,
                                    hidden);
  // The null field ID is never used: the preset error has to be returned before the field is
  // accessed.
  JvmInstanceFieldReader instance_field("level", nullptr, JSignature{JType::Int, ""}, true, hidden);

  // Set inside the callback and checked afterwards; without it the test would pass even if the
  // callback never ran.
  bool probed = false;
  probe.RunStatic("kinds", [&](ReadersFactory*, const EvaluationContext& context) {
    probed = true;
    JVariant value = JVariant::Int(5);
    FormatMessageModel error;
    EXPECT_FALSE(local.ReadValue(context, &value, &error));
    EXPECT_EQ(MessageText(error), "Hidden by $0 | policy");
  });
  EXPECT(probed);
  JVariant value;
  FormatMessageModel error;
  EXPECT_FALSE(static_field.ReadValue(&value, &error));
  EXPECT_EQ(MessageText(error), "Hidden by $0 | policy");
  // The preset error takes precedence over the released state, which would otherwise be reported
  // as site 77.
  static_field.ReleaseRef();
  EXPECT_FALSE(static_field.ReadValue(&value, &error));
  EXPECT_EQ(MessageText(error), "Hidden by $0 | policy");
  // Cleared because error already holds the expected text, which would hide a reader that fails
  // without writing its message.
  error = FormatMessageModel{};
  // Neither the object nor the field ID is valid here, which again requires the preset error to be
  // checked first.
  EXPECT_FALSE(instance_field.ReadValue(nullptr, &value, &error));
  EXPECT_EQ(MessageText(error), "Hidden by $0 | policy");
}

TEST_CASE("Readers of a void-typed variable or field fail with their internal-error sites (JVM)") {
  FrameProbe probe;
  jclass helper = testing::ExpressionTestClass("com.vornel.zuvoexpr.Helper");
  jfieldID helper_value = jni()->GetStaticFieldID(helper, "VALUE", "I");
  // A default JSignature serves as the void type; the class and field ID are real, so the type is
  // the only thing wrong.
  JvmStaticFieldReader static_field(helper, "VALUE", helper_value, JSignature{}, false, {});
  JvmInstanceFieldReader instance_field("level", nullptr, JSignature{}, false, {});
  jvmtiLocalVariableEntry entry{};
  entry.length = -1;
  entry.signature = const_cast<char*>("V");
  JvmLocalVariableReader local(entry, false, false, {});

  JVariant value = JVariant::Int(5);
  FormatMessageModel error;
  EXPECT_FALSE(static_field.ReadValue(&value, &error));
  EXPECT_EQ(MessageText(error), "Internal error at $0:$1 | jvm_static_field_reader | 84");
  // The helper class serves merely as a non-null object; the reader rejects the type without
  // reaching its null field ID.
  EXPECT_FALSE(instance_field.ReadValue(helper, &value, &error));
  EXPECT_EQ(MessageText(error), "Internal error at $0:$1 | jvm_instance_field_reader | 55");
  // The empty context has no usable frame, so the type must be refused before any slot is read.
  EXPECT_FALSE(local.ReadValue(EvaluationContext{}, &value, &error));
  EXPECT_EQ(MessageText(error), "Internal error at $0:$1 | jvm_local_variable_reader | 72");
  // Checked once for all three readers, since none of them may write to value.
  EXPECT_EQ(value.ToString(false), "<int>5");
}

TEST_CASE(
    "Local variable readers: where they are defined and what reading a bad slot gives (JVM)") {
  FrameProbe probe;
  jvmtiLocalVariableEntry entry{};
  // Start 10 and length 5 cover locations 10 to 14: the end is exclusive, so 15 is already
  // outside. The table below tests both sides of each edge.
  entry.start_location = 10;
  entry.length = 5;
  // A variable without a name must yield an empty string, not a crash on the null pointer.
  entry.name = nullptr;
  entry.signature = const_cast<char*>("J");
  entry.slot = 40;
  JvmLocalVariableReader ranged(entry, false, false, FormatMessageModel{});
  EXPECT_EQ(ranged.GetName(), "");
  const std::pair<jlocation, bool> locations[] = {{9, false}, {10, true}, {14, true}, {15, false}};
  for (const auto& [location, defined] : locations) {
    CAPTURE(location);
    EXPECT_EQ(ranged.IsDefinedAtLocation(location), defined);
  }
  // A length of -1 lifts the range altogether: even -3, which lies before the start, counts as
  // defined.
  entry.length = -1;
  JvmLocalVariableReader everywhere(entry, false, false, FormatMessageModel{});
  EXPECT(everywhere.IsDefinedAtLocation(-3));

  // The int local "wide" (0x10100) read as the narrower kinds keeps their low bits.
  jint count = 0;
  jvmtiLocalVariableEntry* table = nullptr;
  REQUIRE_EQ(
      jvmti()->GetLocalVariableTable(probe.FramesMethod("kinds", "(I)V", true), &count, &table),
      JVMTI_ERROR_NONE);
  jvmtiLocalVariableEntry wide{};
  for (jint i = 0; i < count; ++i) {
    // Copies the whole entry, so that slot and range are the real ones and only the signature is
    // replaced below.
    if (std::string(table[i].name) == "wide") wide = table[i];
  }
  REQUIRE(wide.name != nullptr);
  struct NarrowCase {
    const char* signature;
    const char* value;
  };
  // 0x10100 is 65792. Its lowest byte is 0, giving byte 0, and its low 16 bits are 0x0100, giving
  // 256 for char and short; the boolean is false although the int as a whole is not zero.
  const NarrowCase narrow_cases[] = {
      {"Z", "<boolean>false"}, {"B", "<byte>0"}, {"C", "<char>256"}, {"S", "<short>256"}};
  std::vector<std::unique_ptr<JvmLocalVariableReader>> narrow_readers;
  for (const NarrowCase& c : narrow_cases) {
    // Changes only the copy; the table's own signature pointer stays in place for the Deallocate
    // call below.
    wide.signature = const_cast<char*>(c.signature);
    narrow_readers.push_back(
        std::make_unique<JvmLocalVariableReader>(wide, false, false, FormatMessageModel{}));
  }
  // JVMTI allocates each string separately from the table, so they are freed first, while the
  // table can still be read. The readers are used after this point and therefore cannot depend on
  // the entry's strings. Deallocate ignores a null pointer, as for a local without a generic
  // signature.
  for (jint i = 0; i < count; ++i) {
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table[i].name));
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table[i].signature));
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table[i].generic_signature));
  }
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table));

  bool probed = false;
  probe.RunStatic("kinds", [&](ReadersFactory*, const EvaluationContext& context) {
    probed = true;
    JVariant value = JVariant::Int(5);
    FormatMessageModel error;
    // The type is valid this time, so the failure comes from the slot itself and carries another
    // site, 128.
    EXPECT_FALSE(ranged.ReadValue(context, &value, &error));  // no slot 40 there
    EXPECT_EQ(MessageText(error), "Internal error at $0:$1 | jvm_local_variable_reader | 128");
    EXPECT_EQ(value.ToString(false), "<int>5");
    for (size_t i = 0; i < narrow_readers.size(); ++i) {
      const std::string signature = narrow_cases[i].signature;
      CAPTURE(signature);
      EXPECT(narrow_readers[i]->ReadValue(context, &value, &error));
      EXPECT_EQ(value.ToString(false), narrow_cases[i].value);
    }
  });
  EXPECT(probed);
}

}  // namespace
}  // namespace zuraradi::zuvo
