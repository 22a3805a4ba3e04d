// The proxies of the Java classes the debugger calls, against the binary's JVM: the JDK classes
// and the debugger's own Java side, driven through the tests' recording hub client (testdata/).
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"

#include <jni.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxy_internal.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Written in signature form, with the leading L and slashes, because it is compared with the start
// of whole class signatures.
constexpr char kAgentPackage[] = "Lcom/vornel/zuraradi/zuvo/debuglets/java/";

// The class is fetched through a function, not stored, so that one row can be asked again after
// the proxy has been unbound or replaced.
struct ProxyRow {
  const char* name;
  std::function<jclass()> bound_class;  // null while unbound
};

#define PROXY_ROW(P) \
  { #P, [] { return jniproxy::P() == nullptr ? nullptr : jniproxy::P()->GetClass(); } }

// Row i is compared with AllProxies()[i], so the order here must be that of the proxy table, and a
// JDK proxy added there needs its row at the same position.
const ProxyRow kJdkProxies[] = {
    PROXY_ROW(ArithmeticException), PROXY_ROW(BigDecimal),   PROXY_ROW(BigInteger),
    PROXY_ROW(Class),               PROXY_ROW(ClassCastException), PROXY_ROW(ClassLoader),
    PROXY_ROW(Exception),           PROXY_ROW(HashMap),      PROXY_ROW(Iterable),
    PROXY_ROW(Logger),              PROXY_ROW(Map),          PROXY_ROW(Map_Entry),
    PROXY_ROW(NegativeArraySizeException), PROXY_ROW(NullPointerException), PROXY_ROW(Object),
    PROXY_ROW(PrintWriter),         PROXY_ROW(String),       PROXY_ROW(StringWriter),
    PROXY_ROW(Thread),              PROXY_ROW(Throwable),
};

// These rows also carry their binder, since the classes of the debugger's Java side are each bound
// through a loader.
struct AgentProxyRow {
  ProxyRow proxy;
  bool (*bind)(jobject class_loader);
};

#define AGENT_PROXY_ROW(P) \
  { PROXY_ROW(P), jniproxy::Bind##P##WithClassLoader }

// Row i is compared with AllProxies()[20 + i], so these follow the twenty JDK proxies in table
// order.
const AgentProxyRow kAgentProxies[] = {
    AGENT_PROXY_ROW(BreakpointLabelsProvider),
    AGENT_PROXY_ROW(ClassPathLookup),
    AGENT_PROXY_ROW(DynamicLogHelper),
    AGENT_PROXY_ROW(QelDebugletVersion),
    AGENT_PROXY_ROW(HubClient),
    AGENT_PROXY_ROW(HubClient_ListActiveBreakpointsResult),
    AGENT_PROXY_ROW(Statistician),
    AGENT_PROXY_ROW(UserIdProvider),
    AGENT_PROXY_ROW(TeskBreakpointLabelsProvider),
    AGENT_PROXY_ROW(TeskUserIdProvider),
    AGENT_PROXY_ROW(CravelHubClientV2),
};

// The JNI signature a proxy's class must have.
std::string ExpectedSignature(const jniproxy::internal::ProxyInfo& info) {
  // For example, "java.util.HashMap" gives "Ljava/util/HashMap;".
  std::string signature = "L";
  for (const char* p = info.class_name; *p != '\0'; ++p) signature.push_back(*p == '.' ? '/' : *p);
  return signature + ";";
}

// Each call binds afresh and deletes the proxies bound before. A test must therefore call this
// first and fetch proxy pointers afterwards; an older pointer would dangle.
void BindAgentProxies() {
  for (const AgentProxyRow& row : kAgentProxies) REQUIRE(row.bind(GetSystemClassLoader()));
}

// Checks the whole life of the JDK proxies: bound after the environment is set up, null after the
// cleanup, and bound again at the end. The last step matters beyond this test, because the others
// use these proxies through the same global pointers.
TEST_CASE("The twenty JDK proxies bind in order and are released again (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  REQUIRE_EQ(std::size(kJdkProxies), 20u);
  for (size_t i = 0; i < std::size(kJdkProxies); ++i) {
    const jniproxy::internal::ProxyInfo* info = jniproxy::internal::AllProxies()[i];
    CAPTURE(info->proxy_name);
    EXPECT_EQ(std::string(info->proxy_name), kJdkProxies[i].name);
    EXPECT(info->jdk);
    jclass bound = kJdkProxies[i].bound_class();
    REQUIRE(bound != nullptr);
    // The signature is read from the bound class itself, so a proxy attached to the wrong class
    // would be noticed.
    EXPECT_EQ(GetClassSignature(bound), ExpectedSignature(*info));
  }
  REQUIRE(GetSystemClassLoader() != nullptr);
  EXPECT_EQ(GetObjectClassSignature(GetSystemClassLoader()),
            "Ljdk/internal/loader/ClassLoaders$AppClassLoader;");

  // The cleanup must drop the system class loader as well as the twenty proxies; both are checked
  // below.
  CleanupSystemClasses();
  for (const ProxyRow& row : kJdkProxies) {
    CAPTURE(row.name);
    EXPECT(row.bound_class() == nullptr);
  }
  EXPECT(GetSystemClassLoader() == nullptr);
  jniproxy::CleanupString();  // unbound already: nothing happens
  EXPECT(jniproxy::String() == nullptr);
  // Restores what the cleanup removed. Without it, later calls through the JDK accessors would go
  // through null pointers.
  REQUIRE(BindSystemClasses());
  EXPECT(jniproxy::Throwable() != nullptr);
}

// Binds the agent classes through the system class loader, then checks that each proxy holds the
// class its description names.
TEST_CASE("The eleven classes of the debugger's Java side bind through a class loader (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  BindAgentProxies();
  // The total is the 20 JDK proxies and the 11 of the debugger's Java side, so an entry added to
  // the table without a row here is caught.
  REQUIRE_EQ(jniproxy::internal::AllProxies().size(), 31u);
  for (size_t i = 0; i < std::size(kAgentProxies); ++i) {
    const jniproxy::internal::ProxyInfo* info = jniproxy::internal::AllProxies()[20 + i];
    CAPTURE(info->proxy_name);
    EXPECT_EQ(std::string(info->proxy_name), kAgentProxies[i].proxy.name);
    EXPECT_FALSE(info->jdk);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that the signature begins with the package.
    EXPECT_EQ(ExpectedSignature(*info).rfind(kAgentPackage, 0), 0u);
    jclass bound = kAgentProxies[i].proxy.bound_class();
    REQUIRE(bound != nullptr);
    EXPECT_EQ(GetClassSignature(bound), ExpectedSignature(*info));
  }
}

// Looks up one proxy's members in another class that lacks one of them, which provokes the failure
// without touching the real JDK class. The second log line names the proxy's class, not the
// subject, because it is built from the description.
TEST_CASE("A missing member fails the bind with the two lines that name it (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  // Each case expects two lines in order: the lookup's own message with the raw signature, then
  // the proxy's message. For a constructor the second shows the parameters as Java types, so
  // "(IF)V" appears as "(int,float)"; for a method it gives just the name.
  const struct {
    const char* proxy;
    const char* subject;  // a class that lacks the member
    std::vector<std::string> lines;
  } kCases[] = {
      {"HashMap",
       "com/vornel/zuvotest/HashMapWithoutPut",
       {"E Instance method put not found, signature: "
        "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;",
        "E Failed to load Java class java.util.HashMap, method put not found"}},
      {"HashMap",
       "com/vornel/zuvotest/HashMapWithoutTwoArgumentConstructor",
       {"E Instance method <init> not found, signature: (IF)V",
        "E Failed to load Java class java.util.HashMap, constructor public "
        "java.util.HashMap(int,float) not found"}},
      {"Exception",
       "com/vornel/zuvotest/HashMapWithoutPut",
       {"E Instance method <init> not found, signature: "
        "(Ljava/lang/String;Ljava/lang/Throwable;ZZ)V",
        "E Failed to load Java class java.lang.Exception, constructor protected "
        "java.lang.Exception(java.lang.String,java.lang.Throwable,boolean,boolean) not found"}},
      {"Class",
       "com/vornel/zuvotest/HashMapWithoutPut",
       {"E Static method forName not found, signature: (Ljava/lang/String;)Ljava/lang/Class;",
        "E Failed to load Java class java.lang.Class, method forName not found"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.proxy);
    CAPTURE(c.subject);
    const jniproxy::internal::ProxyInfo* info = jniproxy::internal::FindProxy(c.proxy);
    REQUIRE(info != nullptr);
    JavaClass subject;
    REQUIRE(subject.FindWithJNI(c.subject));
    ::testing::LogRecords log({"jni_utils.cc", "jni_proxies.cc"});
    // The extra entry keeps the vector from being empty, so data() points to real storage whatever
    // the member count.
    std::vector<jmethodID> ids(info->member_count + 1);
    EXPECT_FALSE(jniproxy::internal::LookUpMembers(*info, subject, ids.data()));
    // Comparing the complete log also shows that the lookup ended at the first missing member,
    // since another miss would add lines.
    EXPECT(log.Take() == c.lines);
    // A failed JNI method lookup raises a Java exception, which must have been cleared by the time
    // the lookup returns.
    EXPECT_FALSE(jni()->ExceptionCheck());
  }
}

// Covers both halves of a bind: first a class that is found but lacks a constructor, then a class
// that cannot be loaded at all. In both cases the pointer published earlier must stay in place.
TEST_CASE("A failed bind leaves the proxy as it was (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  BindAgentProxies();
  // Taken after BindAgentProxies, which replaces the proxy; a pointer fetched earlier would make
  // the comparison below meaningless.
  jniproxy::StatisticianClass* before = jniproxy::Statistician();
  ::testing::LogRecords log({"jni_utils.cc", "jni_proxies.cc"});

  JniLocalRef broken = testing::DirectoryClassLoader(VORNEL_ZUVO_BROKEN_CLASSES);
  EXPECT_FALSE(jniproxy::BindStatisticianWithClassLoader(broken.get()));
  // The class itself loads here, so the failure comes from the member lookup. The signature
  // "(IDDDD)V" appears in the second line as one int and four doubles.
  EXPECT(log.Take() ==
         std::vector<std::string>{
             "E Instance method <init> not found, signature: (IDDDD)V",
             "E Failed to load Java class com.vornel.zuraradi.zuvo.debuglets.java.Statistician, "
             "constructor private com.vornel.zuraradi.zuvo.debuglets.java.Statistician(int,double,"
             "double,double,double) not found"});
  EXPECT(jniproxy::Statistician() == before);

  jniproxy::HubClientClass* hub_client = jniproxy::HubClient();
  EXPECT_FALSE(jniproxy::BindHubClientWithClassLoader(nullptr));
  // With a null loader the bind ends before any member is looked up, so no line about a method or
  // constructor follows.
  EXPECT(log.Take() ==
         std::vector<std::string>{
             "E Null object provided",
             "E Failed to load Java class com.vornel.zuraradi.zuvo.debuglets.java.HubClient"});
  // The same address means that the failed attempt neither replaced nor deleted the bound proxy.
  EXPECT(jniproxy::HubClient() == hub_client);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

// The hub client's record of its calls, "[isEnabled, shutdown]".
std::string HubClientCalls(jobject client) {
  JNIEnv* env = jni();
  JniLocalRef klass = GetObjectClass(client);
  // The field holds a java.util.List, and its toString, called through the Object proxy, gives the
  // text that the tests compare. The Object proxy must therefore be bound.
  jfieldID calls = env->GetFieldID(static_cast<jclass>(klass.get()), "calls", "Ljava/util/List;");
  JniLocalRef list(env->GetObjectField(client, calls));
  REQUIRE_FALSE(env->ExceptionCheck());
  return jniproxy::Object()->toString(list.get()).Release();
}

// The flag is a static field of the Java class, so it affects every recording client and outlasts
// the test that sets it. A caller that turns it on must turn it off again.
void SetHubClientFailing(bool failing) {
  JNIEnv* env = jni();
  jclass klass = testing::RecordingHubClientClass();
  env->SetStaticBooleanField(klass, env->GetStaticFieldID(klass, "failing", "Z"), failing);
}

// Makes calls of different kinds and result types fail, and checks that each returns the Java
// exception under the name of its own operation and leaves nothing pending in the JVM.
TEST_CASE("A call that throws returns its exception under the call's name (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  BindAgentProxies();
  JniLocalRef client = testing::NewRecordingHubClient();
  REQUIRE(client != nullptr);
  JavaClass bad_to_string;
  REQUIRE(bad_to_string.FindWithJNI("com/vornel/zuvotest/Subjects$BadToString"));
  JniLocalRef bad(env->NewObject(bad_to_string.get(), bad_to_string.GetConstructor("()V")));
  REQUIRE_FALSE(env->ExceptionCheck());
  SetHubClientFailing(true);

  // The calls return ExceptionOr of different types; this common form lets one table hold them
  // all.
  struct Outcome {
    bool has_exception;
    const char* name;
    std::string exception_signature;
  };
  // Takes the result by value, so the exception it holds is still alive while its class signature
  // is read.
  auto outcome = [](auto result) {
    return Outcome{result.HasException(), result.method_name(),
                   GetObjectClassSignature(result.GetException())};
  };
  // The cases cover a static method, a constructor and instance methods, with object, boolean,
  // void, text and byte results. The failures come from bad arguments, such as a capacity of -1,
  // or from Java objects made to throw.
  const struct {
    const char* name;
    std::function<Outcome()> call;
    const char* exception;
  } kCases[] = {
      {"Class.forName", [&] { return outcome(jniproxy::Class()->forName(std::string("no.X"))); },
       "Ljava/lang/ClassNotFoundException;"},
      {"HashMap.<init>", [&] { return outcome(jniproxy::HashMap()->NewObject(jint{-1})); },
       "Ljava/lang/IllegalArgumentException;"},
      {"Thread.sleep", [&] { return outcome(jniproxy::Thread()->sleep(jlong{-1})); },
       "Ljava/lang/IllegalArgumentException;"},
      {"Object.toString", [&] { return outcome(jniproxy::Object()->toString(bad.get())); },
       "Ljava/lang/UnsupportedOperationException;"},
      {"HubClient.isEnabled",
       [&] { return outcome(jniproxy::HubClient()->isEnabled(client.get())); },
       "Ljava/lang/IllegalStateException;"},
      {"HubClient.transmitBreakpointUpdate",
       [&] {
         return outcome(jniproxy::HubClient()->transmitBreakpointUpdate(client.get(), "v2proto",
                                                                        "b1", "bytes"));
       },
       "Ljava/lang/IllegalStateException;"},
      {"ClassPathLookup.readClassFile",
       [&] { return outcome(jniproxy::ClassPathLookup()->readClassFile(nullptr)); },
       "Ljava/lang/NullPointerException;"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    const Outcome got = c.call();
    EXPECT(got.has_exception);
    EXPECT_EQ(std::string(got.name), c.name);
    EXPECT_EQ(got.exception_signature, c.exception);
    // A pending exception would make the next case's JNI calls invalid, so this is checked after
    // every call.
    EXPECT_FALSE(env->ExceptionCheck());
  }
  // The values of failed calls are empty.
  EXPECT_FALSE(jniproxy::HubClient()->isEnabled(client.get()).GetData());
  // A failed text call gives an empty string, which a Java method can also return, so callers must
  // ask HasException to tell the two apart.
  EXPECT_EQ(jniproxy::Object()->toString(bad.get()).GetData(), "");
  // Resets the static flag, which would otherwise make the clients of later tests throw too.
  SetHubClientFailing(false);
  // The failing calls made above left no entry in the client's record.
  EXPECT_EQ(HubClientCalls(client.get()), "[]");
}

// Follows values in both directions: numbers, strings, objects and raw bytes go into Java and are
// read back through the recording client or the returned result.
TEST_CASE("Calls pass their arguments and return their results (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  BindAgentProxies();
  // Created before the first call so that the check at the end covers the whole test.
  testing::JvmOutputCapture jvm_output;

  // The braced types choose among the valueOf overloads. The long value, 1 shifted by 40, is
  // 1099511627776 and does not fit in 32 bits, so a truncated argument would show.
  EXPECT_EQ(jniproxy::String()->valueOf(jint{-42}).GetData(), "-42");
  EXPECT_EQ(jniproxy::String()->valueOf(jlong{1} << 40).GetData(), "1099511627776");
  EXPECT_EQ(jniproxy::String()->valueOf(jfloat{1.5f}).GetData(), "1.5");
  EXPECT_EQ(jniproxy::String()->valueOf(jdouble{0.25}).GetData(), "0.25");
  EXPECT_EQ(jniproxy::QelDebugletVersion()->getVersion().GetData(), "zuvo-java-1.0");

  JavaClass null_to_string;
  REQUIRE(null_to_string.FindWithJNI("com/vornel/zuvotest/Subjects$NullToString"));
  JniLocalRef silent(env->NewObject(null_to_string.get(), null_to_string.GetConstructor("()V")));
  REQUIRE_FALSE(env->ExceptionCheck());
  // A toString that returns null is not a failure: the result has no exception and its text is
  // empty.
  ExceptionOr<std::string> no_text = jniproxy::Object()->toString(silent.get());
  EXPECT_FALSE(no_text.HasException());
  EXPECT_EQ(no_text.GetData(), "");

  JniLocalRef client = testing::NewRecordingHubClient();
  JniLocalRef labels = jniproxy::HashMap()->NewObject(jint{4}, jfloat{0.75f}).Release();
  JniLocalRef key = JniToJavaString("module");
  JniLocalRef value = JniToJavaString("billing");
  // Map.put returns the previous value, so a null result here means a new key, not an error.
  EXPECT(jniproxy::HashMap()->put(labels.get(), key.get(), value.get()).GetData() == nullptr);
  EXPECT(jniproxy::HubClient()->registerDebuggee(client.get(), labels.get()).GetData());
  // The length is given because the data contains zero bytes; built from the literal alone, the
  // string would end after its first byte. The client's record below shows the full 4.
  const std::string serialized("\x08\x00\x12\x00", 4);
  EXPECT_FALSE(jniproxy::HubClient()
                   ->transmitBreakpointUpdate(client.get(), "v2proto", "bp-\xC3\xA9", serialized)
                   .HasException());
  EXPECT_FALSE(jniproxy::HubClient()->approveBreakpointCanary(client.get(), "c1").HasException());
  // The record checks order and content together. The breakpoint id contains a two-byte UTF-8
  // character, which must survive the way into Java and back.
  EXPECT_EQ(HubClientCalls(client.get()),
            "[registerDebuggee billing, transmitBreakpointUpdate v2proto bp-\xC3\xA9 4, "
            "approveBreakpointCanary c1]");
  JniLocalRef klass = GetObjectClass(client.get());
  // Reads the stored byte array straight from the client's field, since the record holds only its
  // length.
  JniLocalRef last(env->GetObjectField(
      client.get(), env->GetFieldID(static_cast<jclass>(klass.get()), "lastBreakpoint", "[B")));
  REQUIRE_FALSE(env->ExceptionCheck());
  EXPECT_EQ(JniToNativeBlob(last.get()), serialized);

  JniLocalRef result = jniproxy::HubClient()->listActiveBreakpoints(client.get()).Release();
  REQUIRE(result != nullptr);
  auto* list_result = jniproxy::HubClient_ListActiveBreakpointsResult();
  EXPECT_FALSE(list_result->getIsTimeout(result.get()).GetData());
  ExceptionOr<std::string> format = list_result->getFormat(result.get());
  EXPECT_FALSE(format.HasException());
  EXPECT_EQ(format.GetData(), "");
  JniLocalRef breakpoints = list_result->getActiveBreakpoints(result.get()).Release();
  REQUIRE(breakpoints != nullptr);
  EXPECT_EQ(env->GetArrayLength(static_cast<jarray>(breakpoints.get())), 2);

  // The last provider entry is null, and the native string array returns it as an empty string
  // while keeping its position.
  JniLocalRef provider = testing::NewFixedProvider({"task", "7", "job", nullptr});
  JniLocalRef pairs = jniproxy::BreakpointLabelsProvider()->format(provider.get()).Release();
  EXPECT(JniToNativeStringArray(pairs.get()) ==
         std::vector<std::string>{"task", "7", "job", ""});

  JavaClass subjects;
  REQUIRE(subjects.FindWithJNI("com/vornel/zuvotest/Subjects"));
  const std::string class_file =
      jniproxy::ClassPathLookup()->readClassFile(subjects.get()).Release();
  // Every class file starts with the bytes CA FE BA BE. None of them is ASCII, so this also shows
  // that byte results are not altered as text would be.
  EXPECT_EQ(class_file.substr(0, 4), "\xCA\xFE\xBA\xBE");

  JniLocalRef logger = jniproxy::DynamicLogHelper()->getLogger().Release();
  JniLocalRef severe = jniproxy::DynamicLogHelper()->getSevereLevel().Release();
  // Objects returned by one proxy's calls serve as target and argument of another's.
  EXPECT_FALSE(jniproxy::Logger()->setLevel(logger.get(), severe.get()).HasException());
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

// Uses an argument too large for the JVM, once as a string and once as bytes. Both operations must
// return the JVM's OutOfMemoryError without running the Java method.
TEST_CASE("An argument the JVM cannot create is the call's exception; Java is not called (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  BindAgentProxies();
  ::testing::LogRecords log({"jni_utils.cc"});
  JniLocalRef client = testing::NewRecordingHubClient();
  // Larger than the test JVM's whole heap.
  const std::string huge(80u << 20, 'a');

  ExceptionOr<std::nullptr_t> canary =
      jniproxy::HubClient()->registerBreakpointCanary(client.get(), huge);
  EXPECT(canary.HasException());
  EXPECT_EQ(GetObjectClassSignature(canary.GetException()), "Ljava/lang/OutOfMemoryError;");
  EXPECT_FALSE(env->ExceptionCheck());

  // The two short strings can be created, so the byte array alone makes this call fail.
  ExceptionOr<std::nullptr_t> update =
      jniproxy::HubClient()->transmitBreakpointUpdate(client.get(), "v2proto", "b", huge);
  EXPECT(update.HasException());
  EXPECT_EQ(GetObjectClassSignature(update.GetException()), "Ljava/lang/OutOfMemoryError;");
  EXPECT_FALSE(env->ExceptionCheck());
  // The size is 80 times 1048576, or 83886080 bytes. The log is read once for both calls, so the
  // single line also shows that the failed string wrote nothing from jni_utils.cc.
  EXPECT(log.Take() == std::vector<std::string>{"E Failed to allocate byte array, size: 83886080"});

  // An empty record confirms that neither call reached the Java client.
  EXPECT_EQ(HubClientCalls(client.get()), "[]");
}

}  // namespace
}  // namespace zuraradi::zuvo
