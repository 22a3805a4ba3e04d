// Log points end to end: a real breakpoint of the test JVM at a line of LogSubject.show (testdata/
// breakpoints), its arguments compiled there, evaluated by the hitting thread with the safe method
// caller and the object evaluator of the debugger, and the line handed to a recording logger.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_events_testing.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kLogSubjectPath[] = "com/vornel/zuvobp/LogSubject.java";
constexpr char kLogSubjectSignature[] = "Lcom/vornel/zuvobp/LogSubject;";
constexpr char kLogShowDescriptor[] =
    "(ILjava/lang/String;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/String;"
    "Ljava/lang/Integer;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)I";
constexpr int kLogShowLine = 58;  // return sum;
constexpr const char* kLogPointJdkClasses[] = {"java/lang/Object", "java/lang/String",
                                               "java/lang/Integer",
                                               "java/lang/Throwable", "java/lang/Exception",
                                               "java/lang/RuntimeException",
                                               "java/lang/IllegalStateException"};

// Every location resolves to the log point line of LogSubject.show.
class LogSubjectLookup : public ClassPathLookup {
 public:
  void ResolveSourceLocation(const std::string&, int, ResolvedSourceLocation* location) override {
    location->class_signature = kLogSubjectSignature;
    location->method_name = "show";
    location->method_descriptor = kLogShowDescriptor;
    location->adjusted_line_number = kLogShowLine;
  }
  std::vector<std::string> FindClassesByName(const std::string& name) override {
    if (name == "com.vornel.zuvobp.LogSubject") return {kLogSubjectSignature};
    return {};
  }
  std::string ComputeDebuggeeUniquifier(const std::string&) override { return ""; }
  std::set<std::string> ReadApplicationResource(const std::string&) override { return {}; }
};

// One log point over the test JVM, with the debugger's caller factory, object evaluator (every
// printer) and a fresh class loader, so LogSubject is prepared afresh and indexed.
struct LogPointFixture {
  LogPointFixture() {
    testing::InstallBreakpointTestCallbacks();
    env = testing::DebuggerTestEnv();
    // The safe method caller reads the class files of application methods through it.
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    loader = testing::DirectoryClassLoader(VORNEL_ZUVO_BREAKPOINT_CLASSES);
    // The JDK classes that the expressions and the interpreted methods name were prepared before
    // the indexer existed. (Indexing every loaded class would also find the subjects of earlier
    // fixtures.)
    for (const char* name : kLogPointJdkClasses) {
      JniLocalRef cls(env->FindClass(name));
      REQUIRE(cls != nullptr);
      indexer.JvmtiOnClassPrepare(static_cast<jclass>(cls.get()));
    }
    object_evaluator.Initialize(JvmObjectEvaluator::Options{true, true, true, true});
    evaluators.class_path_lookup = &lookup;
    evaluators.class_indexer = &indexer;
    evaluators.method_locals = &method_locals;
    evaluators.class_metadata_reader = &class_metadata_reader;
    evaluators.object_evaluator = &object_evaluator;
    evaluators.method_caller_factory = [this](Config::MethodCallQuotaType type) {
      return std::make_unique<SafeMethodCaller>(config.get(), config->quota(type), &indexer,
                                                &class_files_cache);
    };
    manager = std::make_unique<JvmBreakpointsManager>(
        [this](BreakpointsManager* owner, std::unique_ptr<BreakpointModel> definition) {
          auto breakpoint = std::make_shared<JvmBreakpoint>(&scheduler, &evaluators, &format_queue,
                                                            &logger, owner, nullptr,
                                                            std::move(definition));
          made.push_back(breakpoint);
          return breakpoint;
        },
        &evaluators, &format_queue, nullptr);
    testing::PublishBreakpointTestFixture(&indexer, manager.get());
  }
  ~LogPointFixture() { testing::TearDownBreakpointTestFixture(this); }

  // Loads LogSubject, sets a log point printing `format` with `expressions` and runs the subject
  // once; returns the lines written, one per line.
  std::string Hit(const std::string& format, std::vector<std::string> expressions,
                               int a, const char* b, int text_length) {
    jclass class_class = env->FindClass("java/lang/Class");
    jmethodID for_name = env->GetStaticMethodID(
        class_class, "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    JniLocalRef name = JniToJavaString("com.vornel.zuvobp.LogSubject");
    auto subject = static_cast<jclass>(
        env->CallStaticObjectMethod(class_class, for_name, name.get(), JNI_TRUE, loader.get()));
    env->DeleteLocalRef(class_class);
    REQUIRE_FALSE(env->ExceptionCheck());
    REQUIRE(subject != nullptr);

    auto definition = std::make_unique<BreakpointModel>();
    definition->id = "log";
    definition->location = std::make_unique<SourceLocationModel>();
    definition->location->path = kLogSubjectPath;
    definition->location->line = kLogShowLine;
    definition->action = BreakpointModel::Action::kLog;
    definition->log_message_format = format;
    definition->expressions = std::move(expressions);
    std::vector<std::unique_ptr<BreakpointModel>> list;
    list.push_back(std::move(definition));
    manager->SetActiveBreakpointsList(std::move(list));
    REQUIRE_FALSE(made.empty());
    REQUIRE(made.back()->is_active());

    JniLocalRef text = JniToJavaString(b);
    env->CallStaticIntMethod(subject,
                             env->GetStaticMethodID(subject, "run", "(ILjava/lang/String;I)I"), a,
                             text.get(), text_length);
    REQUIRE_FALSE(env->ExceptionCheck());
    std::string lines;
    for (const std::string& line : logger.Take()) lines += line + "\n";
    return lines;
  }

  JNIEnv* env = nullptr;
  testing::ScopedLocalFrame frame{256};
  JniLocalRef loader;
  std::unique_ptr<Config> config = DefaultConfig();
  LogSubjectLookup lookup;
  JvmClassIndexer indexer;
  MethodLocals method_locals{nullptr};
  JvmClassMetadataReader class_metadata_reader;
  JvmObjectEvaluator object_evaluator{&class_metadata_reader};
  ClassFilesCache class_files_cache{&indexer, 1 << 20};
  JvmEvaluators evaluators;
  FormatQueue format_queue;
  time_t now = time(nullptr);
  Scheduler<> scheduler{[this] { return now; }};
  testing::RecordingDynamicLogger logger;
  std::vector<std::shared_ptr<JvmBreakpoint>> made;
  std::unique_ptr<JvmBreakpointsManager> manager;
};

std::string LogPointLine(const std::string& text) { return "LOGPOINT: " + text + "\n"; }

TEST_CASE("Log point substitutes its arguments and reports placeholders without one (JVM)") {
  struct Case {
    std::string format;
    std::vector<std::string> expressions;
    std::string line;
  };
  const std::vector<std::string> twelve(12, "a");
  const Case cases[] = {
      {"a=$0, b=$1", {"a", "b"}, "a=5, b=x"},
      {"$$0 costs $0", {"a"}, "$0 costs 5"},
      {"$11 but $12", twelve, "5 but Invalid parameter $12"},
      {"total $", {"a"}, "total $"},
      {"$a is $0", {"a"}, "$a is 5"},
      {"$0 and $1", {"a"}, "5 and Invalid parameter $1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.format);
    LogPointFixture f;
    EXPECT_EQ(f.Hit(c.format, c.expressions, 5, "x", 3), LogPointLine(c.line));
  }
}

TEST_CASE("Log point shows an object by its own toString, else by its members (JVM)") {
  struct Case {
    const char* expression;
    std::string text;
  };
  const Case cases[] = {
      // Labelled overrides toString: its text, unquoted, though the argument is declared Object.
      {"labelled", "labelled 4"},
      // Integer's own toString.
      {"boxed", "40"},
      // Plain inherits toString from java.lang.Object: its fields, strings quoted.
      {"plain", "{ count: 7, name: \"left\", nothing: null }"},
      // A toString that returns null or throws says nothing: the fields again.
      {"nullText", "{ n: 3 }"},
      {"throwing", "{ why: \"broken\" }"},
      // A list whose toString is over the budget: its first items, and the note without a name.
      {"big",
       "{ [0]: <Object>, [1]: <Object>, [2]: <Object>, [3]: <Object>, [4]: <Object>, "
       "[5]: <Object>, [6]: <Object>, [7]: <Object>, [8]: <Object>, [9]: <Object>, "
       "Only first 10 items were captured. Use in an expression to see more items. }"},
      // Strings and null stand for themselves.
      {"b", "a \"quoted\" word"},
      // A string held by an argument declared Object: String's own toString.
      {"word", "a \"quoted\" word"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.expression);
    LogPointFixture f;
    EXPECT_EQ(f.Hit("[$0]", {c.expression}, 4, "a \"quoted\" word", 3),
              LogPointLine("[" + c.text + "]"));
  }
}

TEST_CASE("Log point cuts a string at 256 characters and ends it with \" ...\" (JVM)") {
  struct Case {
    int length;
    std::string text;
  };
  const Case cases[] = {
      {300, std::string(256, 'x') + " ..."},
      {256, std::string(256, 'x')},
      {0, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.length);
    LogPointFixture f;
    EXPECT_EQ(f.Hit("<$0>", {"text"}, 1, "b", c.length), LogPointLine("<" + c.text + ">"));
  }
}

TEST_CASE("Log point shows the message of an argument that fails, with its parameters (JVM)") {
  LogPointFixture f;
  EXPECT_EQ(f.Hit("$0|$1|$2|$3", {"a / 0", "missing + 1", "count()", "a"}, 2, "b", 3),
            LogPointLine(std::string(DivisionByZero) +
                         "|Identifier missing not found|Method com.vornel.zuvobp.LogSubject.count "
                         "is not safe (attempted to change static field counted of class "
                         "com.vornel.zuvobp.LogSubject)|2"));
}

}  // namespace
}  // namespace zuraradi::zuvo
