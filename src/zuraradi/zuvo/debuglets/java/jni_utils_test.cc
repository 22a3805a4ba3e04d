// The debugger's JNI toolbox against the binary's JVM (debugger_test_jvm.h).
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

#include <jni.h>

#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Static String method `name` of com.vornel.zuvotest.Subjects taking (`arg_signature`).
jmethodID SubjectsMethod(const char* name, const char* signature, JavaClass* subjects) {
  // The caller owns the JavaClass because the global reference in it keeps the class loaded, and a
  // method id is valid only as long as its class is. Let `subjects` outlive each use of the
  // returned id.
  REQUIRE(subjects->FindWithJNI("com/vornel/zuvotest/Subjects"));
  jmethodID method = subjects->GetStaticMethod(name, signature);
  REQUIRE(method != nullptr);
  return method;
}

// The UTF-16 units of a Java string as "0061 D83D", through the Java side.
std::string DescribeJavaString(jobject string) {
  // The string under test is read by Java code, so a fault in JniToNativeString cannot hide one in
  // JniToJavaString. Just the answer is converted back, and hex digits and spaces are ASCII, which
  // reads the same in every form of UTF-8.
  JNIEnv* env = jni();
  JavaClass subjects;
  jmethodID describe = SubjectsMethod("describe", "(Ljava/lang/String;)Ljava/lang/String;",
                                      &subjects);
  JniLocalRef text(env->CallStaticObjectMethod(subjects.get(), describe, string));
  REQUIRE_FALSE(env->ExceptionCheck());
  return JniToNativeString(text.get());
}

// Runs without a JVM, on bytes alone. The number of replacements is part of the contract: a lone
// surrogate is a complete three-byte form and yields one U+FFFD, whereas a malformed sequence
// yields one for each of its bytes, so the cut E2 82 gives two and F4 90 80 80 gives four.
TEST_CASE("Modified UTF-8 becomes valid UTF-8: pairs joined, lone surrogates and bad bytes replaced") {
  // U+FFFD in UTF-8.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string modified;
    std::string utf8;  // with U+0000 as a zero byte
  };
  // The pair ED A0 BD, ED B8 80 decodes to D83D and DE00; 0x10000 + (0x3D << 10) + 0x200 is
  // U+1F600, in UTF-8 F0 9F 98 80. Literals such as "a\x80" "b" are split because a hex escape
  // would otherwise swallow the b as another digit, and texts with a zero byte give their length
  // because a plain literal would end at it.
  const std::vector<Case> cases = {
      {"ASCII", "plain", "plain"},
      {"two- and three-byte characters", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"U+0000", "a\xC0\x80" "b", std::string("a\0b", 3)},
      {"a surrogate pair", "x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y"},
      {"the highest pair", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a lone high surrogate", "\xED\xA0\x80x", kReplacement + "x"},
      {"a high surrogate at the end", "x\xED\xA0\xBD", "x" + kReplacement},
      {"a lone low surrogate", "\xED\xB8\x80", kReplacement},
      {"two high surrogates", "\xED\xA0\xBD\xED\xA0\xBD", kReplacement + kReplacement},
      {"low before high", "\xED\xB8\x80\xED\xA0\xBD", kReplacement + kReplacement},
      {"a high surrogate before a character", "\xED\xA0\xBD\xE2\x82\xAC",
       kReplacement + "\xE2\x82\xAC"},
      {"standard four bytes pass", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a stray continuation byte", "a\x80" "b", "a" + kReplacement + "b"},
      {"a cut sequence", "a\xE2\x82", "a" + kReplacement + kReplacement},
      {"an overlong form", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"a byte that starts nothing", "\xFF", kReplacement},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::string utf8 = ModifiedUtf8ToUtf8(c.modified);
    EXPECT(utf8 == c.utf8);
    // Valid UTF-8 comes back as it is: a second conversion changes nothing.
    EXPECT(ModifiedUtf8ToUtf8(utf8) == utf8);
  }
  // The second argument is the text written in place of U+0000, so the two bytes C0 80 come out
  // here as the six characters of the escape while a and b pass unchanged.
  std::string escaped;
  AppendModifiedUtf8AsUtf8("a\xC0\x80" "b", "\\u0000", &escaped);
  EXPECT_EQ(escaped, "a\\u0000b");
}

// Checks the UTF-16 units Java ends up with, not the bytes handed to JNI. Invalid input still
// makes a string: each offending byte becomes its own FFFD, so the overlong C1 81 gives two units.
TEST_CASE("JniToJavaString re-encodes UTF-8 for the JVM (JVM)") {
  DebuggerTestEnv();
  // Declared ahead of the local references below, so it is destroyed after them.
  ScopedLocalFrame frame;
  // `units` is the expected text of DescribeJavaString: four hex digits per UTF-16 unit, separated
  // by spaces, and empty for the empty string.
  const struct {
    const char* name;
    std::string native;
    const char* units;
  } kCases[] = {
      {"empty", "", ""},
      {"ascii", "Ab", "0041 0062"},
      {"zero byte", std::string("a\0b", 3), "0061 0000 0062"},
      {"two bytes", "\xC3\xA9", "00E9"},
      {"three bytes", "\xE2\x82\xAC", "20AC"},
      {"supplementary character", "\xF0\x9F\x98\x80", "D83D DE00"},
      {"modified zero passes", "\xC0\x80", "0000"},
      {"encoded surrogates pass", "\xED\xA0\xBD\xED\xB8\x80", "D83D DE00"},
      {"invalid byte", "a\xFF" "b", "0061 FFFD 0062"},
      {"lone continuation", "\x80", "FFFD"},
      {"overlong", "\xC1\x81", "FFFD FFFD"},
      {"truncated", "\xE2\x82", "FFFD FFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "FFFD FFFD FFFD FFFD"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    JniLocalRef string = JniToJavaString(c.native);
    // Null would mean that the JVM could not create the string; even the empty text must give a
    // real String object.
    REQUIRE(string != nullptr);
    EXPECT_EQ(DescribeJavaString(string.get()), c.units);
  }
}

TEST_CASE("A supplementary character reaches Java as its surrogate pair (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to D800 give D83D, and its
  // lower ten, 0x200, added to DC00 give DE00. NewString takes these units as they are, so the
  // expected string involves no UTF-8 conversion.
  const jchar units[] = {0xD83D, 0xDE00};
  JniLocalRef expected(env->NewString(units, 2));
  JniLocalRef made = JniToJavaString("\xF0\x9F\x98\x80");
  JavaClass string_class;
  REQUIRE(string_class.FindWithJNI("java/lang/String"));
  jmethodID equals = string_class.GetInstanceMethod("equals", "(Ljava/lang/Object;)Z");
  // String.equals compares the contents. The two references name different objects, so an identity
  // test would fail even for equal text.
  EXPECT(env->CallBooleanMethod(made.get(), equals, expected.get()));
  // The boolean means nothing if the call raised an exception, so its absence is checked as well.
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_CASE("JniToNativeString gives modified UTF-8, and empty text for null (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  EXPECT_EQ(JniToNativeString(nullptr), "");
  JavaClass subjects;
  jmethodID make = SubjectsMethod("make", "(I)Ljava/lang/String;", &subjects);
  // `which` selects the string that Subjects.make returns: 0 is a single U+0000, 1 has a
  // supplementary character between a and b, and 2 is plain ASCII. The first two are where
  // modified UTF-8 differs from the standard form.
  const struct {
    int which;
    std::string native;
  } kCases[] = {
      {0, "\xC0\x80"},
      {1, "a\xED\xA0\xBD\xED\xB8\x80" "b"},
      {2, "plain"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.which);
    JniLocalRef string(env->CallStaticObjectMethod(subjects.get(), make, c.which));
    REQUIRE_FALSE(env->ExceptionCheck());
    EXPECT_EQ(JniToNativeString(string.get()), c.native);
    // And back: what Java gave is what Java gets.
    JniLocalRef again = JniToJavaString(JniToNativeString(string.get()));
    // Compared as UTF-16 units seen by Java. Comparing native texts would run both strings through
    // JniToNativeString again, and a loss there would affect both sides alike.
    EXPECT_EQ(DescribeJavaString(again.get()), DescribeJavaString(string.get()));
  }
}

TEST_CASE("Blobs keep zero bytes, and empty ones are non-null arrays (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  // Zero bytes stand alone, in the middle and at the end, where code that relies on a terminator
  // would cut the blob short. FF cannot occur in UTF-8, so a blob treated as text would not
  // survive either.
  const std::string kBlobs[] = {"", std::string("\0", 1), std::string("a\0\xFF\0", 4)};
  for (const std::string& blob : kBlobs) {
    CAPTURE(blob.size());
    JniLocalRef array = JniToByteArray(blob);
    // Null is reserved for a failed allocation, so an empty blob has to be an array of length 0.
    REQUIRE(array != nullptr);
    // The length is read straight from JNI, so the Java side is checked independently of
    // JniToNativeBlob.
    EXPECT_EQ(env->GetArrayLength(static_cast<jarray>(array.get())),
              static_cast<jsize>(blob.size()));
    EXPECT_EQ(JniToNativeBlob(array.get()), blob);
  }
  EXPECT_EQ(JniToNativeBlob(nullptr), "");
}

TEST_CASE("String arrays both ways: empty is non-null, a null element reads as empty (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  // An empty list gives an array of length 0, because null signals failure. In the other direction
  // the difference is lost: an empty array and a null one both read as an empty vector.
  JniLocalRef empty = JniToJavaStringArray({});
  REQUIRE(empty != nullptr);
  EXPECT_EQ(env->GetArrayLength(static_cast<jarray>(empty.get())), 0);
  EXPECT(JniToNativeStringArray(empty.get()).empty());
  EXPECT(JniToNativeStringArray(nullptr).empty());

  // The literal with an embedded zero needs its explicit length of 1; without it the element would
  // be empty.
  const std::vector<std::string> texts = {"x", "", std::string("\0", 1), "\xF0\x9F\x98\x80"};
  JniLocalRef array = JniToJavaStringArray(texts);
  REQUIRE(array != nullptr);
  // Java holds modified UTF-8; the zero and the supplementary character come back in that form.
  const std::vector<std::string> expected = {"x", "", "\xC0\x80", "\xED\xA0\xBD\xED\xB8\x80"};
  EXPECT(JniToNativeStringArray(array.get()) == expected);

  // Element 1 already held the empty string, so nulling it must change nothing in the result,
  // while element 0 goes from "x" to "". The other two stay as they were, which shows that a null
  // element does not stop or shift the reading.
  env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), 1, nullptr);
  env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), 0, nullptr);
  const std::vector<std::string> with_nulls = {"", "", "\xC0\x80", "\xED\xA0\xBD\xED\xB8\x80"};
  EXPECT(JniToNativeStringArray(array.get()) == with_nulls);
}

TEST_CASE("JniCheckNoException logs and clears a pending exception, and is silent without (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jni_utils.cc"});
  // With nothing pending the answer is true and no line is written, so callers can use this check
  // after any JNI call.
  EXPECT(JniCheckNoException("quiet"));
  EXPECT(log.Take().empty());

  env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "boom");
  EXPECT_FALSE(JniCheckNoException("Test::Label"));
  EXPECT_FALSE(env->ExceptionCheck());
  // The text after the label is the exception's toString(), which is why the class name appears
  // twice: first as a JNI signature, then in dotted form before the message.
  EXPECT(log.Take() == std::vector<std::string>{
                           "E Java exception Ljava/lang/IllegalStateException; thrown at "
                           "Test::Label: java.lang.IllegalStateException: boom"});
}

TEST_CASE("JniCatchException takes the exception, with or without its message (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  // Asking for the message with nothing pending must still report an absent exception.
  EXPECT_FALSE(JniCatchException(true).present);

  // The exception is thrown anew in each round, since JniCatchException clears the one it takes.
  for (bool fetch_message : {false, true}) {
    CAPTURE(fetch_message);
    env->ThrowNew(env->FindClass("java/lang/ArithmeticException"), "by zero");
    JniCaughtException caught = JniCatchException(fetch_message);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT(caught.present);
    EXPECT(caught.exception != nullptr);
    EXPECT(caught.exception_class != nullptr);
    EXPECT_EQ(caught.class_signature, "Ljava/lang/ArithmeticException;");
    // The signature is filled in either way, but the message stays empty unless asked for.
    EXPECT_EQ(caught.message, fetch_message ? "java.lang.ArithmeticException: by zero" : "");
  }
}

TEST_CASE("JavaClass lookups report what is missing and leave nothing pending (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jni_utils.cc"});
  JavaClass klass;

  SUBCASE("a missing class") {
    EXPECT_FALSE(klass.FindWithJNI("com/vornel/zuvotest/Absent"));
    EXPECT(klass.get() == nullptr);
    const std::vector<std::string> lines = log.Take();
    REQUIRE_EQ(lines.size(), 2u);
    // The first line comes from the exception check, labelled with the lookup's name, and the
    // second names the class. rfind with position 0 can match only at the start, so a result of 0
    // is a prefix test; the rest of the line is the JVM's own wording and is left open.
    EXPECT_EQ(lines[0].rfind("E Java exception Ljava/lang/NoClassDefFoundError; thrown at "
                             "JavaClass::FindWithJNI: ",
                             0),
              0u);
    EXPECT_EQ(lines[1], "E Java class com/vornel/zuvotest/Absent could not be loaded due to "
                        "exception");
  }
  // A missing method raises NoSuchMethodError inside JNI, yet it is reported as one line with name
  // and signature, without the general exception line that a missing class gets.
  SUBCASE("a missing method is one line") {
    REQUIRE(klass.FindWithJNI("java/lang/Object"));
    EXPECT(klass.GetInstanceMethod("absent", "()V") == nullptr);
    EXPECT(klass.GetStaticMethod("absent", "(I)I") == nullptr);
    EXPECT(log.Take() == std::vector<std::string>{
                             "E Instance method absent not found, signature: ()V",
                             "E Static method absent not found, signature: (I)I"});
  }
  // JNI looks constructors up as instance methods named <init>, so the helper must return the same
  // id as a direct GetMethodID call.
  SUBCASE("a constructor is <init>") {
    REQUIRE(klass.FindWithJNI("java/lang/Object"));
    EXPECT(klass.GetConstructor("()V") == env->GetMethodID(klass.get(), "<init>", "()V"));
    EXPECT(log.Take().empty());
  }
  // Needs `klass` still unbound. Both calls fail on the missing class itself, with one log line
  // apiece.
  SUBCASE("no class held") {
    EXPECT(klass.GetInstanceMethod("toString", "()Ljava/lang/String;") == nullptr);
    EXPECT_FALSE(klass.Assign(nullptr));
    EXPECT(log.Take() == std::vector<std::string>{"E Java class object not available",
                                                  "E Null object provided"});
  }
  SUBCASE("through a class loader") {
    EXPECT_FALSE(klass.LoadWithClassLoader(nullptr, "java.lang.Object"));
    EXPECT(log.Take() == std::vector<std::string>{"E Null object provided"});
    // loadClass takes the dotted binary name with $ before the nested class, while the signature
    // checked below uses slashes, a leading L and a closing semicolon.
    REQUIRE(klass.LoadWithClassLoader(GetSystemClassLoader(), "com.vornel.zuvotest.Subjects$"
                                                              "BadToString"));
    EXPECT_EQ(GetClassSignature(klass.get()), "Lcom/vornel/zuvotest/Subjects$BadToString;");
    // `klass` still holds BadToString here. A lookup releases the held class before it tries the
    // new one, so a failed load leaves null and not the former class.
    EXPECT_FALSE(klass.LoadWithClassLoader(GetSystemClassLoader(), "com.vornel.Absent"));
    EXPECT(klass.get() == nullptr);
    const std::vector<std::string> lines = log.Take();
    // The null loader's line was already taken above, so the failed load accounts for this one
    // alone.
    REQUIRE_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("E Java exception Ljava/lang/ClassNotFoundException; thrown at "
                             "JavaClass::LoadWithClassLoader: ",
                             0),
              0u);
  }
  // Applies whichever case ran: a lookup may fail, but its exception must not reach the next JNI
  // call.
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_CASE("Class signatures, declaring classes and enum constants (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jni_utils.cc"});
  JniLocalRef text = JniToJavaString("x");
  EXPECT_EQ(GetObjectClassSignature(text.get()), "Ljava/lang/String;");
  EXPECT_EQ(GetObjectClassSignature(nullptr), "");
  EXPECT_EQ(GetClassSignature(nullptr), "");

  JavaClass string_class;
  REQUIRE(string_class.FindWithJNI("java/lang/String"));
  // String overrides hashCode, so the declaring class is String; a method it merely inherited
  // would report the superclass.
  JniLocalRef declaring =
      GetMethodDeclaringClass(string_class.GetInstanceMethod("hashCode", "()I"));
  EXPECT_EQ(GetClassSignature(declaring.get()), "Ljava/lang/String;");
  EXPECT(GetMethodDeclaringClass(nullptr) == nullptr);
  // The signature lookups on null above are silent, so the null method is the sole source of a log
  // line.
  EXPECT(log.Take() == std::vector<std::string>{"E method == nullptr"});

  JavaClass time_unit;
  REQUIRE(time_unit.FindWithJNI("java/util/concurrent/TimeUnit"));
  JniLocalRef seconds = JniGetEnumValue(time_unit.get(), "SECONDS");
  REQUIRE(seconds != nullptr);
  // Asking the constant for its own name proves that the right one was found, not just some
  // non-null object.
  ExceptionOr<std::string> name = jniproxy::Object()->toString(seconds.get());
  EXPECT_EQ(name.GetData(), "SECONDS");
  // An enum constant is a static field of its class, so an unknown name ends in NoSuchFieldError.
  // The constant's name serves as the label in the log line.
  EXPECT(JniGetEnumValue(time_unit.get(), "FORTNIGHTS") == nullptr);
  EXPECT_FALSE(env->ExceptionCheck());
  const std::vector<std::string> lines = log.Take();
  // A count of one also shows that the successful SECONDS lookup logged nothing.
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("E Java exception Ljava/lang/NoSuchFieldError; thrown at FORTNIGHTS: ",
                           0),
            0u);
}

TEST_CASE("References: new local and global ones, none for null (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  JniLocalRef text = JniToJavaString("x");
  JniLocalRef local = JniNewLocalRef(text.get());
  // The reference type tells a new local reference from a global one; IsSameObject then confirms
  // that it names the same object, which comparing the handles could not.
  EXPECT(env->GetObjectRefType(local.get()) == JNILocalRefType);
  EXPECT(env->IsSameObject(local.get(), text.get()));
  jobject global = JniNewGlobalRef(text.get());
  EXPECT(env->GetObjectRefType(global) == JNIGlobalRefType);
  // JniNewGlobalRef returns a bare jobject with no owner, so the object would stay alive until
  // this explicit delete.
  env->DeleteGlobalRef(global);
  EXPECT(JniNewLocalRef(nullptr) == nullptr);
  EXPECT(JniNewGlobalRef(nullptr) == nullptr);
  EXPECT(GetObjectClass(nullptr) == nullptr);
}

TEST_CASE("FormatException prints the stack trace, or admits a bad exception object (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  ExceptionOr<JniLocalRef> made = jniproxy::Exception()->NewObject(std::string("formatted"));
  REQUIRE(made.GetData() != nullptr);
  const std::string text = FormatException(made.GetData().get());
  // Only the first line is fixed: the class name, the message and a line break. Any stack frames
  // after it depend on the JVM.
  EXPECT_EQ(text.rfind("java.lang.Exception: formatted\n", 0), 0u);

  JavaClass unprintable;
  REQUIRE(unprintable.FindWithJNI("com/vornel/zuvotest/Subjects$UnprintableException"));
  // The object itself is created normally, so the placeholder text below must come from a failure
  // while printing it.
  JniLocalRef bad(env->NewObject(unprintable.get(), unprintable.GetConstructor("()V")));
  REQUIRE(bad != nullptr);
  EXPECT_EQ(FormatException(bad.get()), "<bad exception object>");
  // The exception raised by the failed printing is swallowed, so formatting an error cannot leave
  // a second one behind.
  EXPECT_FALSE(env->ExceptionCheck());
}

// The log records are filtered by jni_utils.h and not the .cc file, because LogException belongs
// to a template and its LOG statement stands in the header.
TEST_CASE("ExceptionOr::LogException names the call in front of the stack trace (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jni_utils.h"});
  // Built by hand with neither an exception nor a value. LogException returns before formatting,
  // so a null value alone does not count as a failure.
  ExceptionOr<JniLocalRef> fine("Quiet.call", nullptr, nullptr);
  fine.LogException();
  EXPECT(log.Take().empty());

  ExceptionOr<JniLocalRef> failed = jniproxy::Class()->forName(std::string("no.such.Klass"));
  REQUIRE(failed.HasException());
  // The proxy call has already moved the pending exception into the result, so it can be logged
  // later and other JNI calls may run in between.
  EXPECT_FALSE(env->ExceptionCheck());
  failed.LogException();
  const std::vector<std::string> lines = log.Take();
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("E Class.forName: java.lang.ClassNotFoundException: ", 0),
            0u);
}

}  // namespace
}  // namespace zuraradi::zuvo
