// The pre-call hooks: the longest text of a format pattern, and the hooks in the test JVM under
// the debugger's default configuration, called directly and from interpreted fixture code
// (testdata/classes/.../safecall/Hooks.java). After every refused call the application's arrays
// and the fixtures' static fields are read back unchanged.
#include "zuraradi/zuvo/debuglets/java/pre_call_hooks.h"

#include <jni.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/safe_call_testing.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Size given to the fixture's own local frame, which stays open as long as the fixture lives, so
// the class and array references kept in its members stay valid across the calls of a test.
constexpr int kHookLoadedClasses = 8192;
// 1 << 24 is 16777216 bytes, the size given to the class files cache that each fixture builds for
// itself.
constexpr int32_t kHookCacheBytes = 1 << 24;
constexpr char kHookPackage[] = "com/vornel/zuvotest/safecall/";
constexpr char kHooksSignature[] = "Lcom/vornel/zuvotest/safecall/Hooks;";
constexpr char kStringClass[] = "Ljava/lang/String;";
// In the descriptor the varargs parameter is a plain Object[], so the tests build that array
// themselves with Varargs instead of passing loose elements.
constexpr char kFormatSignature[] = "(Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/String;";
constexpr char kArraycopySignature[] = "(Ljava/lang/Object;ILjava/lang/Object;II)V";

// Worked values: "n=%d" is 2 literals plus max(0, 450) = 452; "%-20s|" is max(20, 3) + 1 = 21;
// "%10.100000f" is max(10, 450 + 100000) = 100450. An unfinished specifier such as "%5" counts as
// its literal characters, "%n" counts as 2 because a line separator can be two characters, and a
// width too large for 64 bits ends at 2^62.
TEST_CASE("LongestFormattedLength: literal characters plus the widest text of each specifier") {
  const struct {
    const char16_t* pattern;
    int64_t longest_argument;
    int64_t expected;
  } kCases[] = {
      {u"", 10, 0},
      {u"abc", 10, 3},
      {u"n=%d", 450, 452},
      {u"%100000d", 450, 100000},
      {u"%0100000d", 450, 100000},
      {u"%-20s|", 3, 21},
      {u"%.5f", 450, 455},
      {u"%10.100000f", 450, 100450},
      {u"%1$s %1$s", 10, 21},
      {u"%<s", 10, 10},
      {u"%tY", 450, 450},
      {u"%%", 10, 1},
      {u"%5%", 10, 5},
      {u"%n", 10, 2},
      {u"%", 10, 1},
      {u"%5", 10, 2},
      {u"%99999999999999999999999d", 10, int64_t{1} << 62},
  };
  for (const auto& c : kCases) {
    // The narrow copy is only for the failure message. Narrowing each char16_t to char loses
    // nothing because every pattern in the table is ASCII.
    const std::string pattern(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern));
    CAPTURE(pattern);
    EXPECT_EQ(LongestFormattedLength(c.pattern, c.longest_argument), c.expected);
  }
}

// The test JVM with the fixture classes initialised, a class indexer listing them, a cache of its
// own, the debugger's default configuration, and an int array from outside every use.
class HookFixture {
 public:
  HookFixture() : frame_(kHookLoadedClasses) {
    DebuggerTestEnv();
    // The proxy's binding outlives a fixture, so only the first one in the process has to bind it;
    // later ones find a non-null lookup and skip this.
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    // The fixture classes are loaded before indexer_.Initialize() runs below, so they already
    // exist in the JVM when the indexer starts. FindClass alone need not run static initialisers,
    // which is why a method ID is looked up as well.
    for (const char* name : {"Hooks", "Noisy", "NoisyText", "Own", "Plain"}) {
      jclass cls = jni()->FindClass((std::string(kHookPackage) + name).c_str());
      REQUIRE(cls != nullptr);
      REQUIRE(jni()->GetMethodID(cls, "<init>", "()V") != nullptr);  // initialises the class
    }
    hooks_ = jni()->FindClass((std::string(kHookPackage) + "Hooks").c_str());
    noisy_ = jni()->FindClass((std::string(kHookPackage) + "Noisy").c_str());
    outside_array_ = jni()->NewIntArray(3);
    // Three different digits, so that ExpectUntouched can read the array back as the single number
    // 789 and notice a changed or moved element.
    const jint values[] = {7, 8, 9};
    jni()->SetIntArrayRegion(outside_array_, 0, 3, values);
    indexer_.Initialize();
    // The cache receives a pointer to indexer_, so the indexer must be set up first and must stay
    // alive as long as the cache does.
    cache_ = std::make_unique<ClassFilesCache>(&indexer_, kHookCacheBytes);
    config_ = DefaultConfig();
  }
  ~HookFixture() {
    // The cache goes first because it points at the indexer, which Cleanup then shuts down. The
    // members are destroyed after this body.
    cache_.reset();
    indexer_.Cleanup();
  }

  // Each caller starts with the full expression quota and has created no arrays yet. It receives
  // plain pointers to the fixture's config, indexer and cache, so it must be destroyed before the
  // fixture.
  std::unique_ptr<SafeMethodCaller> NewCaller() {
    return std::make_unique<SafeMethodCaller>(
        config_.get(), config_->quota(Config::MethodCallQuotaType::Expression), &indexer_,
        cache_.get());
  }

  // Runs one call under a fresh caller and returns its outcome as text. For an error that is the
  // message template followed by one parameter per line, so "\n\n65537" means an empty $0 and
  // 65537 for $1. References are only borrowed: the test must keep them alive until this returns.
  // For a static method `source` is ignored.
  std::string Call(const ClassMetadataReader::Method& method, jobject source,
                   std::vector<JVariant> arguments) {
    std::unique_ptr<SafeMethodCaller> caller = NewCaller();
    return testing::DescribeCall(
        caller->Invoke(method, method.is_static() ? JVariant() : JVariant::BorrowedRef(source),
                       std::move(arguments)));
  }

  jobject NewObject(const char* simple_name) {
    jclass cls = jni()->FindClass((std::string(kHookPackage) + simple_name).c_str());
    // AllocObject runs no constructor, so the object's fields hold their zero values and no
    // fixture code runs outside the caller under test.
    jobject object = jni()->AllocObject(cls);
    REQUIRE(object != nullptr);
    return object;
  }

  // An Object[] of the given elements.
  jobject Varargs(const std::vector<jobject>& elements) {
    // Every slot starts as null, and an empty list gives an array of length zero rather than a
    // null array.
    jobjectArray array = jni()->NewObjectArray(static_cast<jsize>(elements.size()),
                                               jniproxy::Object()->GetClass(), nullptr);
    for (size_t i = 0; i < elements.size(); ++i) {
      jni()->SetObjectArrayElement(array, static_cast<jsize>(i), elements[i]);
    }
    return array;
  }

  jobject Integer(jint value) {
    jclass cls = jni()->FindClass("java/lang/Integer");
    // Integer.valueOf caches small values, so repeated calls with 5 return the same object.
    return jni()->CallStaticObjectMethod(
        cls, jni()->GetStaticMethodID(cls, "valueOf", "(I)Ljava/lang/Integer;"), value);
  }

  // Nothing any refused call could have touched has changed.
  void ExpectUntouched() {
    jint values[3] = {};
    jni()->GetIntArrayRegion(outside_array_, 0, 3, values);
    // 7 * 100 + 8 * 10 + 9 = 789. The arraycopy source holds zeros, so even one element copied
    // over the first slot would give 89.
    EXPECT_EQ(values[0] * 100 + values[1] * 10 + values[2], 789);
    jobject shared =
        jni()->GetStaticObjectField(hooks_, jni()->GetStaticFieldID(hooks_, "shared", "[I"));
    jni()->GetIntArrayRegion(static_cast<jintArray>(shared), 0, 3, values);
    // The same encoding for the static array Hooks.shared, whose elements must still be 1, 2, 3.
    EXPECT_EQ(values[0] * 100 + values[1] * 10 + values[2], 123);
    // Stays 0 unless Noisy.toString really ran its write to this static field, for example through
    // a JDK method that called it directly.
    EXPECT_EQ(jni()->GetStaticIntField(noisy_, jni()->GetStaticFieldID(noisy_, "calls", "I")), 0);
    // A Java exception reported as the result of a call must not also stay pending on this thread.
    EXPECT(!jni()->ExceptionCheck());
  }

  jobject outside_array() const { return outside_array_; }

 private:
  // Declared first, so it is destroyed last, after the members that may still use local
  // references.
  ScopedLocalFrame frame_;
  jclass hooks_ = nullptr;
  jclass noisy_ = nullptr;
  jintArray outside_array_ = nullptr;
  JvmClassIndexer indexer_;
  std::unique_ptr<ClassFilesCache> cache_;
  std::unique_ptr<Config> config_;
};

// The clone, format, String and StringBuilder hooks report the same message as an oversized new
// array; only arraycopy has its own for size. It is a std::string so that the tables can append
// parameters with +.
const std::string kTooLarge = MethodNotSafeNewArrayTooLarge;

TEST_CASE("clone of arrays up to the element limit goes on; a longer one is refused (JVM)") {
  HookFixture f;
  ScopedLocalFrame frame;
  const ClassMetadataReader::Method clone =
      testing::CalledMethod("Ljava/lang/Object;", "clone", "()Ljava/lang/Object;", false);
  // 65536 is the limit under the default configuration and still passes, while 65537 is refused.
  // The Object[] case shows that the limit counts elements, whatever their type.
  const struct {
    jobject source;
    std::string expected;
  } kCases[] = {
      {jni()->NewIntArray(65536), "array[65536]"},
      {jni()->NewIntArray(65537), kTooLarge + "\n\n65537"},
      {jni()->NewObjectArray(65537, jniproxy::Object()->GetClass(), nullptr),
       kTooLarge + "\n\n65537"},
      // Not an array: no check; Object's clone then throws for a class that is not Cloneable.
      {f.NewObject("Plain"), "An exception occurred: $0\njava.lang.CloneNotSupportedException"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.expected);
    EXPECT_EQ(f.Call(clone, c.source, {}), c.expected);
    f.ExpectUntouched();
  }
}

TEST_CASE("arraycopy writes only into arrays created during the use (JVM)") {
  HookFixture f;
  ScopedLocalFrame frame;
  const ClassMetadataReader::Method arraycopy =
      testing::CalledMethod("Ljava/lang/System;", "arraycopy", kArraycopySignature, true);
  jobject from = jni()->NewIntArray(3);
  struct DirectCase {
    jint length;
    std::string expected;
  };
  // The destination is always the array from outside the use. Length 0 writes nothing and is
  // allowed; length 65537 breaks both rules, and the expected text shows that the size check comes
  // first.
  const DirectCase kDirect[] = {
      {0, "<void>"},
      {1, std::string(MethodNotSafeAttemptedArrayChange) + "\n"},
      {65537, std::string(MethodNotSafeCopyArrayTooLarge) + "\n\n65537"},
      // A negative length reaches the JVM, which throws.
      {-1, "An exception occurred: $0\njava.lang.ArrayIndexOutOfBoundsException"},
  };
  for (const DirectCase& c : kDirect) {
    CAPTURE(c.length);
    // The source has only 3 elements, so the 65537 case also shows that the hook decides from the
    // length argument before the JVM can check bounds.
    EXPECT_EQ(f.Call(arraycopy, nullptr,
                     {JVariant::BorrowedRef(from), JVariant::Int(0),
                      JVariant::BorrowedRef(f.outside_array()), JVariant::Int(0),
                      JVariant::Int(c.length)}),
              c.expected);
    f.ExpectUntouched();
  }
  // From interpreted code: into the array it allocated, and into the application's.
  EXPECT_EQ(f.Call(testing::CalledMethod(kHooksSignature, "copyIntoOwn", "()I", true), nullptr, {}),
            "<int>6");
  // This is the same outside array, now passed in as a parameter. Because interpreted code makes
  // the call, $0 is filled with the name of that method.
  EXPECT_EQ(f.Call(testing::CalledMethod(kHooksSignature, "copyIntoShared", "([I)V", true), nullptr,
                   {JVariant::BorrowedRef(f.outside_array())}),
            std::string(MethodNotSafeAttemptedArrayChange) +
                "\ncom.vornel.zuvotest.safecall.Hooks.copyIntoShared");
  f.ExpectUntouched();
}

TEST_CASE(
    "format sees only boxed primitives, strings and the texts of interpreted toString (JVM)") {
  HookFixture f;
  ScopedLocalFrame frame;
  const ClassMetadataReader::Method format =
      testing::CalledMethod(kStringClass, "format", kFormatSignature, true);
  struct FormatCase {
    const char* pattern;
    jobject element;
    std::string expected;
  };
  // Own's toString is interpreted and its text handed to format. Noisy's toString is stopped at
  // its write to the static field calls, and that error ends the whole format call. The two widths
  // lie on either side of the limit: 65536 passes, and 100000 is refused with the computed length
  // as its parameter.
  const FormatCase kCases[] = {
      {"n=%d", f.Integer(5), "\"n=5\""},
      {"x=%s", f.NewObject("Own"), "\"x=own\""},
      {"x=%s", f.NewObject("Noisy"),
       std::string(MethodNotSafeAttemptedChangeStaticField) +
           "\ncom.vornel.zuvotest.safecall.Noisy.toString\ncom.vornel.zuvotest.safecall.Noisy"
           "\ncalls"},
      {"%100000d", f.Integer(5), kTooLarge + "\n\n100000"},
      {"%65536d", f.Integer(5), "<65536 chars>"},
  };
  for (const FormatCase& c : kCases) {
    CAPTURE(c.pattern);
    // Must outlive the call below, since the argument only borrows the reference.
    JniLocalRef pattern = JniToJavaString(c.pattern);
    EXPECT_EQ(f.Call(format, nullptr,
                     {JVariant::BorrowedRef(pattern.get()),
                      JVariant::BorrowedRef(f.Varargs({c.element}))}),
              c.expected);
    f.ExpectUntouched();
  }
  // formatted goes through the same checks with the receiver as pattern.
  JniLocalRef wide = JniToJavaString("%100000d");
  EXPECT_EQ(f.Call(testing::CalledMethod(kStringClass, "formatted",
                                         "([Ljava/lang/Object;)Ljava/lang/String;", false),
                   wide.get(), {JVariant::BorrowedRef(f.Varargs({f.Integer(5)}))}),
            kTooLarge + "\n\n100000");
  JniLocalRef noisy_pattern = JniToJavaString("%s");
  // Checks the other half of formatted's path: elements are turned into text by interpreted
  // toString here too, not only measured.
  EXPECT_EQ(f.Call(testing::CalledMethod(kStringClass, "formatted",
                                         "([Ljava/lang/Object;)Ljava/lang/String;", false),
                   noisy_pattern.get(), {JVariant::BorrowedRef(f.Varargs({f.NewObject("Own")}))}),
            "\"own\"");
  f.ExpectUntouched();
}

TEST_CASE("StringFormatPre passes boxes unchanged and leaves other varargs alone (JVM)") {
  HookFixture f;
  ScopedLocalFrame frame;
  // One caller serves all the direct hook calls of this test. It is declared after the fixture and
  // so destroyed before it.
  std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
  JniLocalRef pattern = JniToJavaString("n=%d");
  jobject five = f.Integer(5);
  jobject varargs = f.Varargs({five, nullptr});
  std::vector<JVariant> arguments;
  arguments.push_back(JVariant::BorrowedRef(pattern.get()));
  arguments.push_back(JVariant::BorrowedRef(varargs));
  // The hook is called without Invoke, so the rewritten arguments can be inspected before any JDK
  // method sees them.
  const MethodCallResult go_on = StringFormatPre(caller.get(), nullptr, &arguments);
  EXPECT(go_on.type() == MethodCallResult::Type::Success);
  EXPECT_EQ(go_on.return_value().type(), JType::Void);
  jobject rewritten = nullptr;
  REQUIRE(arguments[1].get(&rewritten));
  // The elements go into a new array because the original belongs to the application and must not
  // be written.
  EXPECT(!jni()->IsSameObject(rewritten, varargs));
  EXPECT(jni()->IsSameObject(
      JniLocalRef(jni()->GetObjectArrayElement(static_cast<jobjectArray>(rewritten), 0)).get(),
      five));
  EXPECT(jni()->GetObjectArrayElement(static_cast<jobjectArray>(rewritten), 1) == nullptr);

  // A null array and an array of primitives stay as they are.
  for (jobject last :
       {static_cast<jobject>(nullptr), static_cast<jobject>(jni()->NewIntArray(2))}) {
    std::vector<JVariant> unchanged;
    unchanged.push_back(JVariant::BorrowedRef(pattern.get()));
    unchanged.push_back(JVariant::BorrowedRef(last));
    EXPECT(StringFormatPre(caller.get(), nullptr, &unchanged).type() ==
           MethodCallResult::Type::Success);
    jobject after = nullptr;
    REQUIRE(unchanged[1].get(&after));
    // IsSameObject is true for two nulls, so one check covers both the null array and the int
    // array.
    EXPECT(jni()->IsSameObject(after, last));
  }
}

TEST_CASE("String calls may not make texts longer than the element limit (JVM)") {
  HookFixture f;
  ScopedLocalFrame frame;
  JniLocalRef a = JniToJavaString("a");
  JniLocalRef ab = JniToJavaString("ab");
  JniLocalRef empty = JniToJavaString("");
  JniLocalRef x = JniToJavaString("x");
  const ClassMetadataReader::Method repeat =
      testing::CalledMethod(kStringClass, "repeat", "(I)Ljava/lang/String;", false);
  // "ab" repeated 2^30 times is 2147483648 characters, one more than a 32-bit int holds, so the
  // length must be computed in 64 bits. For indent, 90005 equals 2 + 3 * (30000 + 1), an upper
  // bound; the real text would have 30003 characters. Replacing the empty string matches before,
  // between and after the two characters, three times in all. transform is refused even when its
  // function is null.
  const struct {
    ClassMetadataReader::Method method;
    jobject receiver;
    std::vector<jobject> objects;  // object arguments, then the int ones
    std::vector<jint> ints;
    std::string expected;
  } kCases[] = {
      {repeat, a.get(), {}, {65536}, "<65536 chars>"},
      {repeat, a.get(), {}, {65537}, kTooLarge + "\n\n65537"},
      {repeat, ab.get(), {}, {1 << 30}, kTooLarge + "\n\n2147483648"},
      {testing::CalledMethod(kStringClass, "indent", "(I)Ljava/lang/String;", false),
       ab.get(),
       {},
       {30000},
       kTooLarge + "\n\n90005"},
      {testing::CalledMethod(kStringClass, "replace",
                             "(Ljava/lang/CharSequence;Ljava/lang/CharSequence;)Ljava/lang/String;",
                             false),
       ab.get(),
       {empty.get(), x.get()},
       {},
       "\"xaxbx\""},
      {testing::CalledMethod(kStringClass, "transform",
                             "(Ljava/util/function/Function;)Ljava/lang/Object;", false),
       ab.get(),
       {nullptr},
       {},
       std::string(MethodNotSafe) + "\njava.lang.String.transform"},
      {testing::CalledMethod(kStringClass, "length", "()I", false), ab.get(), {}, {}, "<int>2"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.method.name);
    CAPTURE(c.expected);
    std::vector<JVariant> arguments;
    // Pushing objects before ints matches every signature in the table because no case has both
    // kinds.
    for (jobject o : c.objects) arguments.push_back(JVariant::BorrowedRef(o));
    for (jint i : c.ints) arguments.push_back(JVariant::Int(i));
    EXPECT_EQ(f.Call(c.method, c.receiver, std::move(arguments)), c.expected);
  }
  // Interpreted doubling: the sixteenth concat makes 65536 characters, the seventeenth is refused.
  const ClassMetadataReader::Method doubling =
      testing::CalledMethod(kHooksSignature, "doubling", "(I)I", true);
  EXPECT_EQ(f.Call(doubling, nullptr, {JVariant::Int(16)}), "<int>65536");
  // The parameter is the length the refused concat would have produced, 2^17 = 131072.
  EXPECT_EQ(f.Call(doubling, nullptr, {JVariant::Int(17)}),
            kTooLarge + "\ncom.vornel.zuvotest.safecall.Hooks.doubling\n131072");
  f.ExpectUntouched();
}

TEST_CASE("A builder's append may not make its text longer than the element limit (JVM)") {
  HookFixture f;
  const ClassMetadataReader::Method append_twice =
      testing::CalledMethod(kHooksSignature, "appendTwice", "(I)I", true);
  // Neither append exceeds the limit alone, so the hook has to add the text already in the
  // builder: 2 * 32768 = 65536 passes, and 2 * 32769 = 65538 is refused.
  EXPECT_EQ(f.Call(append_twice, nullptr, {JVariant::Int(32768)}), "<int>65536");
  EXPECT_EQ(f.Call(append_twice, nullptr, {JVariant::Int(32769)}),
            kTooLarge + "\ncom.vornel.zuvotest.safecall.Hooks.appendTwice\n65538");
  f.ExpectUntouched();
}

TEST_CASE("Direct text calls take only strings and StringBuilders as CharSequences (JVM)") {
  HookFixture f;
  ScopedLocalFrame frame;
  // These refusals name the JDK method that was called, even when interpreted code such as
  // appendText made the call.
  const std::string kRefused = std::string(MethodNotSafe) + "\n";
  // An application's text would be read through its own methods; a StringBuffer's methods wait
  // for its lock.
  JniLocalRef text(f.NewObject("NoisyText"));
  jclass buffer_class = jni()->FindClass("java/lang/StringBuffer");
  JniLocalRef buffer(jni()->NewObject(
      buffer_class, jni()->GetMethodID(buffer_class, "<init>", "(Ljava/lang/String;)V"),
      JniToJavaString("abc").get()));
  JniLocalRef abc = JniToJavaString("abc");
  jclass builder_class = jni()->FindClass("java/lang/StringBuilder");
  JniLocalRef builder(jni()->NewObject(
      builder_class, jni()->GetMethodID(builder_class, "<init>", "(Ljava/lang/String;)V"),
      abc.get()));
  const ClassMetadataReader::Method contains =
      testing::CalledMethod(kStringClass, "contains", "(Ljava/lang/CharSequence;)Z", false);
  const ClassMetadataReader::Method content_equals = testing::CalledMethod(
      kStringClass, "contentEquals", "(Ljava/lang/StringBuffer;)Z", false);
  const ClassMetadataReader::Method append_text = testing::CalledMethod(
      kHooksSignature, "appendText", "(Ljava/lang/CharSequence;)I", true);
  // The StringBuilder and String rows show that CharSequence parameters are not refused as such;
  // the class of the object passed decides. contentEquals is refused although its declared
  // parameter type is StringBuffer and the texts are equal. The append rows have a null receiver
  // because appendText is static.
  const struct {
    const ClassMetadataReader::Method* method;
    jobject receiver;
    jobject argument;
    std::string expected;
  } kCases[] = {
      {&contains, abc.get(), text.get(), kRefused + "java.lang.String.contains"},
      {&contains, abc.get(), buffer.get(), kRefused + "java.lang.String.contains"},
      {&contains, abc.get(), builder.get(), "<boolean>true"},
      {&contains, abc.get(), abc.get(), "<boolean>true"},
      {&content_equals, abc.get(), buffer.get(), kRefused + "java.lang.String.contentEquals"},
      {&append_text, nullptr, text.get(), kRefused + "java.lang.StringBuilder.append"},
      {&append_text, nullptr, buffer.get(), kRefused + "java.lang.StringBuilder.append"},
      {&append_text, nullptr, abc.get(), "<int>3"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.method->name);
    CAPTURE(c.expected);
    EXPECT_EQ(f.Call(*c.method, c.receiver, {JVariant::BorrowedRef(c.argument)}), c.expected);
  }
  f.ExpectUntouched();
}

}  // namespace
}  // namespace zuraradi::zuvo
