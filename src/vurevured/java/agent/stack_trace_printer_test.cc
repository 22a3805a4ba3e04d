/*
 * Checks the printer's caching from outside: texts must stay the same on repeated calls, while
 * lines and ids follow its first-use rules. Java and GC frames run against a fake JVMTI that
 * counts name lookups. Native frames need a real JVM for their strings and are compared with a
 * separate symbol lookup.
 */
#include "vurevured/java/agent/stack_trace_printer.h"

#include <dlfcn.h>

#include <string>

#include "javaprofiler/testing/fake_jvmti.h"
#include "testing/test.h"
#include "vurevured/java/agent/stack_trace.h"
#include "vurevured/java/agent/symbol_resolution.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

using vornel::javaprofiler::fakes::FakeJvmti;
using vornel::javaprofiler::fakes::FakeMethod;

// Copies a non-null Java string. The caller keeps its reference.
std::string Text(JNIEnv* env, jstring s) {
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out(chars);
  env->ReleaseStringUTFChars(s, chars);
  return out;
}

TEST_CASE("Java frames are described once per method, with a location id and line each") {
  FakeJvmti fake;
  FakeMethod method;
  method.lines = {{0, 10}, {5, 12}, {9, 15}};
  StackTracePrinter printer;
  struct Case {
    jlocation location;
    int32_t line;
    uint32_t id;
  } cases[] = {{6, 12, 3}, {0, -2, 4}, {9, 15, 5}, {6, 12, 3}};
  for (const Case& c : cases) {
    std::string name, klass, signature, file;
    int32_t line = 0;
    uint32_t id = 0;
    EXPECT(printer.GetStackTraceElements({method.id(), c.location}, fake.jvmti(), fake.jni(),
                                         JStackTrace::kFakeClassRef, &name, &klass, &signature,
                                         &file, &line, &id));
    EXPECT_EQ(name, "bar");
    EXPECT_EQ(klass, "com.example.Foo");
    EXPECT_EQ(file, "Foo.java");
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(id, c.id);
  }
  // Four frames of one method asked for its name once; the other three were served from the cache.
  EXPECT_EQ(fake.method_name_calls, 1);

  // The GC frame: "GC", line -1, the other texts untouched, one id.
  std::string name, klass = "k", signature = "s", file = "f";
  int32_t line = 0;
  uint32_t id = 0, again = 0;
  printer.GetStackTraceElements({JStackTrace::GetFakeGCMethod(), 0}, fake.jvmti(), fake.jni(),
                                JStackTrace::kFakeClassRef, &name, &klass, &signature, &file,
                                &line, &id);
  EXPECT_EQ(name, "GC");
  EXPECT_EQ(line, -1);
  EXPECT_EQ(klass + signature + file, "ksf");
  // Ids 3, 4 and 5 went to the three bytecode indexes above, so the shared counter gives the GC
  // frame 6.
  EXPECT_EQ(id, 6u);
  printer.GetStackTraceElements({JStackTrace::GetFakeGCMethod(), 0}, fake.jvmti(), fake.jni(),
                                JStackTrace::kFakeClassRef, &name, &klass, &signature, &file,
                                &line, &again);
  EXPECT_EQ(again, 6u);
}

// Out of line, so that an address one byte past its start resolves to this function's name.
[[gnu::noinline]] int NativeTarget(int x) { return x * 3 + 1; }

TEST_CASE("JVM: a native address gives its line the first time and -2 afterwards") {
  JNIEnv* env = AgentJvmEnv();
  ElfMemoryMap map;
  StackTracePrinter printer;
  Dl_info info;
  const auto address = reinterpret_cast<jmethodID>(reinterpret_cast<uintptr_t>(&NativeTarget) + 1);
  struct Case {
    jmethodID address;
    // Whether the address should resolve. 0x10 belongs to no loaded code, so it must give the
    // unknown-frame name and line -1.
    bool known;
  } cases[] = {{address, true}, {reinterpret_cast<jmethodID>(0x10), false}};
  for (const Case& c : cases) {
    SymbolAtAddress expected;
    expected.address = c.address;
    // Resolved without an address cache and apart from the printer, so the expected texts do not
    // depend on the printer's stored state.
    SymbolResolutionContext{&map, nullptr}.FillSymbolInfo(&expected);
    if (c.known) {
      EXPECT(expected.function_name.find("NativeTarget") != std::string::npos);
      EXPECT(dladdr(c.address, &info) != 0);
    } else {
      EXPECT_EQ(expected.function_name, kUnknownFrameName);
      EXPECT_EQ(expected.line, -1);
    }
    // Round 0 resolves the address and round 1 reads the cache. The strings must match in both,
    // but the line turns to -2 in round 1, even for the unknown address whose first line was -1.
    for (int round = 0; round < 2; ++round) {
      util::java::ScopedLocalRef<jstring> klass(nullptr, util::java::LocalRefDeleter(env));
      util::java::ScopedLocalRef<jstring> method(nullptr, util::java::LocalRefDeleter(env));
      util::java::ScopedLocalRef<jstring> file(nullptr, util::java::LocalRefDeleter(env));
      int32_t line = 0;
      REQUIRE(printer.ResolveNativeMethodDetails(c.address, env, &map, &klass, &method, &file,
                                                 &line));
      EXPECT_EQ(Text(env, method.get()), expected.function_name);
      EXPECT_EQ(Text(env, klass.get()), expected.library);
      EXPECT_EQ(Text(env, file.get()), expected.file_name);
      EXPECT_EQ(line, round == 0 ? expected.line : -2);
    }
  }
}

}  // namespace
}  // namespace vurevured_java_agent
