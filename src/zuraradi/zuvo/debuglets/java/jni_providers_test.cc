// The labels and user-identity providers over Java providers (testdata/FixedProvider) in the
// binary's JVM.
#include "zuraradi/zuvo/debuglets/java/jni_providers.h"

#include <jni.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::NewFixedProvider;
using testing::ScopedLocalFrame;

// Format needs these two proxies: without them it would log "is not bound" and return nothing, so
// each test here calls this first.
void BindProviderProxies() {
  DebuggerTestEnv();
  REQUIRE(jniproxy::BindBreakpointLabelsProviderWithClassLoader(GetSystemClassLoader()));
  REQUIRE(jniproxy::BindUserIdProviderWithClassLoader(GetSystemClassLoader()));
}

// What a Java provider's format gives.
struct JavaAnswer {
  std::vector<const char*> strings;  // a null entry: a null element
  bool null_array = false;
  bool throwing = false;
};

JavaProviderFactory FactoryOf(const JavaAnswer& answer) {
  // Captures the answer by value, because the factory outlives the argument it was made from. Each
  // call creates a new Java object.
  return [answer] { return NewFixedProvider(answer.strings, answer.null_array, answer.throwing); };
}

// Only the start of the logged line; the tests match it as a prefix and leave open what follows.
const char kThrowingLine[] = "E BreakpointLabelsProvider.format: java.lang.IllegalStateException";

TEST_CASE("Labels are the provider's strings read as key and value pairs (JVM)") {
  BindProviderProxies();
  ScopedLocalFrame frame;
  // In an answer the first flag after the strings means a null array and the second means that
  // format throws. The throwing row still carries strings, to show that an exception yields no
  // labels at all.
  const struct {
    const char* name;
    JavaAnswer answer;
    std::map<std::string, std::string> labels;
    bool logs_error;
  } kCases[] = {
      {"pairs", {{"a", "1", "b", "2"}}, {{"a", "1"}, {"b", "2"}}, false},
      {"a later pair replaces, a lone key is dropped",
       {{"a", "1", "a", "2", "c"}},
       {{"a", "2"}},
       false},
      {"null elements read as empty",
       {{"k", nullptr, nullptr, "v"}},
       {{"k", ""}, {"", "v"}},
       false},
      {"empty array", {{}}, {}, false},
      {"null array", {{}, true}, {}, false},
      {"format throws", {{"a", "1"}, false, true}, {}, true},
  };
  ::testing::LogRecords log({"jni_utils.h", "jni_providers.cc"});
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    // A new provider for each row, so no Java object is carried over from the row before.
    JniBreakpointLabelsProvider provider(FactoryOf(c.answer));
    provider.Collect();
    EXPECT(provider.Format() == c.labels);
    EXPECT_FALSE(jni()->ExceptionCheck());
    // Taken once for each row, so the line count below concerns that row alone.
    const std::vector<std::string> lines = log.Take();
    if (c.logs_error) {
      REQUIRE_EQ(lines.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the line begins with the prefix.
      EXPECT_EQ(lines[0].rfind(kThrowingLine, 0), 0u);
    } else {
      EXPECT(lines.empty());
    }
  }
}

TEST_CASE("An identity is exactly two strings, kind and id (JVM)") {
  BindProviderProxies();
  ScopedLocalFrame frame;
  // Rows without an identity expect the "old" values, which shows that Format leaves its outputs
  // alone. A null id still counts as an identity, since the array has two elements and the null
  // reads as "".
  const struct {
    const char* name;
    JavaAnswer answer;
    bool identified;
    const char* kind;
    const char* id;
  } kCases[] = {
      {"two strings", {{"email", "someone"}}, true, "email", "someone"},
      {"a null id", {{"email", nullptr}}, true, "email", ""},
      {"three strings", {{"email", "someone", "else"}}, false, "old kind", "old id"},
      {"one string", {{"email"}}, false, "old kind", "old id"},
      {"empty array", {{}}, false, "old kind", "old id"},
      {"null array", {{}, true}, false, "old kind", "old id"},
      {"format throws", {{"email", "someone"}, false, true}, false, "old kind", "old id"},
  };
  ::testing::LogRecords log({"jni_utils.h", "jni_providers.cc"});
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    JniUserIdProvider provider(FactoryOf(c.answer));
    provider.Collect();
    // Marker values set before Format; if they survive, nothing was written.
    std::string kind = "old kind";
    std::string id = "old id";
    EXPECT_EQ(provider.Format(&kind, &id), c.identified);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(id, c.id);
    EXPECT_FALSE(jni()->ExceptionCheck());
    const std::vector<std::string> lines = log.Take();
    if (c.answer.throwing) {
      REQUIRE_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("E UserIdProvider.format: java.lang.IllegalStateException", 0), 0u);
    } else {
      EXPECT(lines.empty());
    }
  }
}

TEST_CASE("Without a Java provider Collect warns and Format yields nothing (JVM)") {
  BindProviderProxies();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jni_providers.cc"});
  // Counts factory calls, to show that Format does not go back to the factory when Collect found
  // nothing.
  int calls = 0;
  JniBreakpointLabelsProvider labels([&calls] {
    ++calls;
    return JniLocalRef();
  });
  labels.Collect();
  EXPECT(labels.Format().empty());
  JniUserIdProvider user([] { return JniLocalRef(); });
  user.Collect();
  std::string kind = "old kind";
  std::string id = "old id";
  EXPECT_FALSE(user.Format(&kind, &id));
  EXPECT_EQ(kind, "old kind");
  // One warning from each Collect; the two Format calls on absent providers add no line of their
  // own.
  EXPECT(log.Take() == std::vector<std::string>{"W Breakpoint labels provider not available",
                                                "W End user identity provider not available"});
  EXPECT_EQ(calls, 1);
}

TEST_CASE("A provider holds one global reference from Collect until it goes (JVM)") {
  BindProviderProxies();
  ScopedLocalFrame frame;
  // This local reference keeps the object alive throughout, so its global references can still be
  // counted after the provider is gone.
  JniLocalRef java_provider = NewFixedProvider({"a", "1"});
  bool first = true;
  {
    JniBreakpointLabelsProvider provider([&] {
      // The first call gives a new local reference to the known object and later calls give null,
      // which makes the second Collect the failing one.
      JniLocalRef made = first ? JniNewLocalRef(java_provider.get()) : nullptr;
      first = false;
      return made;
    });
    provider.Collect();
    // The factory's local reference is not part of this count; the one global reference is the
    // provider's own.
    EXPECT_EQ(testing::CountJniRoots(java_provider.get()).global, 1);
    // A Collect that finds no object keeps the one it had.
    provider.Collect();
    EXPECT_EQ(testing::CountJniRoots(java_provider.get()).global, 1);
    // The answer still comes from the first Collect's object, although the second found none.
    EXPECT(provider.Format() == (std::map<std::string, std::string>{{"a", "1"}}));
  }
  // The provider's destructor has run at the end of the block and dropped its global reference.
  EXPECT_EQ(testing::CountJniRoots(java_provider.get()).global, 0);
}

TEST_CASE("A shared provider factory makes its object once and keeps one global reference (JVM)") {
  BindProviderProxies();
  ScopedLocalFrame frame;
  JniLocalRef java_provider = NewFixedProvider({"a", "1"});
  int makes = 0;
  bool available = false;
  {
    // Captures by reference, so that setting available later changes what the same factory
    // returns.
    JavaProviderFactory factory = SharedJavaProviderFactory([&]() -> JniLocalRef {
      ++makes;
      return available ? JniNewLocalRef(java_provider.get()) : nullptr;
    });
    // A factory that found nothing keeps nothing and asks again.
    EXPECT(factory() == nullptr);
    EXPECT_EQ(testing::CountJniRoots(java_provider.get()).global, 0);
    available = true;
    for (int i = 0; i < 3; ++i) {
      // A separate local reference on each pass, compared with IsSameObject because different
      // references can denote one object.
      JniLocalRef got = factory();
      REQUIRE(got != nullptr);
      EXPECT(jni()->IsSameObject(got.get(), java_provider.get()));
    }
    // One failed attempt and one success; the second and third passes of the loop are served from
    // the stored object.
    EXPECT_EQ(makes, 2);
    // Counted before the labels provider below collects, because that provider takes a global
    // reference of its own to the same object.
    EXPECT_EQ(testing::CountJniRoots(java_provider.get()).global, 1);
    // Each provider built over it answers from the one object.
    JniBreakpointLabelsProvider labels(factory);
    labels.Collect();
    EXPECT(labels.Format() == (std::map<std::string, std::string>{{"a", "1"}}));
  }
  // Both global references are gone: the provider dropped its own, and the shared one went with
  // the last copy of the factory.
  EXPECT_EQ(testing::CountJniRoots(java_provider.get()).global, 0);
}

// A cluster task's labels provider over `environment` instead of the process's.
JniLocalRef NewTeskLabelsProvider(
    const std::vector<std::pair<const char*, const char*>>& environment) {
  JNIEnv* env = jni();
  // The variables go into a Java map because the constructor used below takes one, which frees the
  // test from the real process environment.
  JniLocalRef map = jniproxy::HashMap()->NewObject().Release();
  for (const auto& [name, value] : environment) {
    JniLocalRef key = JniToJavaString(name);
    JniLocalRef text = JniToJavaString(value);
    REQUIRE_FALSE(jniproxy::HashMap()->put(map.get(), key.get(), text.get()).HasException());
  }
  JavaClass tesk;
  REQUIRE(tesk.FindWithJNI("com/vornel/zuraradi/zuvo/debuglets/java/TeskBreakpointLabelsProvider"));
  JniLocalRef provider(
      env->NewObject(tesk.get(), tesk.GetConstructor("(Ljava/util/Map;)V"), map.get()));
  // A constructor that throws leaves its exception pending, so this stops the test before the
  // object is used.
  REQUIRE_FALSE(env->ExceptionCheck());
  return provider;
}

TEST_CASE("A cluster task's labels are its TESK_ variables; it has no user identity (JVM)") {
  BindProviderProxies();
  ScopedLocalFrame frame;
  JniBreakpointLabelsProvider labels([] {
    return NewTeskLabelsProvider({{"TESK_TASK_HANDLE", "3.billing.alice.7"},
                                  {"TESK_JOB_NAME", "billing"},
                                  {"TESK_EMPTY", ""},
                                  {"TESK_", "no name"},
                                  {"HOME", "/home/alice"},
                                  {"tesk_lower", "not the prefix"}});
  });
  labels.Collect();
  // The expected labels drop the TESK_ prefix and put the rest in lower case: TESK_JOB_NAME
  // becomes job_name. The empty value, the bare prefix, HOME and the lower-case tesk_ name yield
  // no label.
  EXPECT(labels.Format() == (std::map<std::string, std::string>{
                                {"job_name", "billing"}, {"task_handle", "3.billing.alice.7"}}));

  // Bound here because this test alone creates the object through that class's proxy.
  REQUIRE(jniproxy::BindTeskUserIdProviderWithClassLoader(GetSystemClassLoader()));
  JniUserIdProvider user([] { return jniproxy::TeskUserIdProvider()->NewObject().Release(); });
  user.Collect();
  std::string kind = "old kind";
  std::string id = "old id";
  // False here means that the Java answer was not two strings; the check at the end confirms that
  // no exception was left behind.
  EXPECT_FALSE(user.Format(&kind, &id));
  EXPECT_EQ(kind, "old kind");
  EXPECT_FALSE(jni()->ExceptionCheck());
}

}  // namespace
}  // namespace zuraradi::zuvo
