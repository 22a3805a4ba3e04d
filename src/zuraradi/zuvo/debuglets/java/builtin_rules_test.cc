// The built-in method rules in the test JVM, through the safe method caller under the debugger's
// default configuration: iterators handed out during a use may be advanced, an application's may
// not; rules of library classes that the test JVM lacks are met on fixture classes of the same
// names (testdata/classes/com/vornel/common/collect, testdata/classes/com/vornel/msg).
#include <jni.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/flags/flag.h"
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

// Local reference capacity asked for by the fixture's frame, sized for the references the indexer
// takes while it lists the loaded classes.
constexpr int kRulesLoadedClasses = 8192;
// 1 << 24 is 16777216 bytes (16 MiB), the size handed to the class-files cache.
constexpr int32_t kRulesCacheBytes = 1 << 24;
constexpr char kRulesList[] = "Lcom/vornel/common/collect/RegularImmutableList;";
constexpr char kRulesIterator[] = "Ljava/util/Iterator;";
constexpr char kRulesNextSignature[] = "()Ljava/lang/Object;";

// The test JVM with the fixture classes loaded before the indexer lists them, and the default
// configuration built with enable_msg_to_string as given.
class RulesFixture {
 public:
  // Builds everything in the order the rules need: Java objects first, so that their classes are
  // loaded, then the indexer, the cache over it, and the configuration. frame_ opens before the
  // body runs, so the raw local references made here stay valid until the fixture is destroyed.
  explicit RulesFixture(bool msg_to_string) : frame_(kRulesLoadedClasses) {
    DebuggerTestEnv();
    // The binding belongs to the JVM, not to one fixture, so a later fixture finds it in place and
    // skips this step.
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    list_class_ = jni()->FindClass("com/vornel/common/collect/RegularImmutableList");
    REQUIRE(list_class_ != nullptr);
    jobjectArray elements = jni()->NewObjectArray(2, jniproxy::Object()->GetClass(), nullptr);
    // release() gives up the smart reference's ownership; the raw reference is then freed with
    // frame_.
    jni()->SetObjectArrayElement(elements, 0, JniToJavaString("x").release());
    jni()->SetObjectArrayElement(elements, 1, JniToJavaString("y").release());
    list_ = jni()->NewObject(
        list_class_, jni()->GetMethodID(list_class_, "<init>", "([Ljava/lang/Object;)V"), elements);
    REQUIRE(list_ != nullptr);
    // The application's own iterator, made outside every use (this also loads its class).
    application_iterator_ = jni()->CallObjectMethod(
        list_, jni()->GetMethodID(list_class_, "iterator", "()Ljava/util/Iterator;"));
    REQUIRE(application_iterator_ != nullptr);
    jclass message_class = jni()->FindClass("com/vornel/msg/TestMessage");
    REQUIRE(message_class != nullptr);
    message_ = jni()->NewObject(message_class, jni()->GetMethodID(message_class, "<init>", "()V"));
    REQUIRE(message_ != nullptr);
    jclass array_list = jni()->FindClass("java/util/ArrayList");
    array_list_ = jni()->NewObject(array_list, jni()->GetMethodID(array_list, "<init>", "()V"));
    // The only element, "z", is what the ArrayList case of the first test expects from next().
    jni()->CallBooleanMethod(array_list_,
                             jni()->GetMethodID(array_list, "add", "(Ljava/lang/Object;)Z"),
                             JniToJavaString("z").release());
    REQUIRE_FALSE(jni()->ExceptionCheck());
    // The returned iterator is dropped: the call is there to have ArrayList's iterator class
    // loaded before indexer_.Initialize() below.
    jni()->CallObjectMethod(array_list_,
                            jni()->GetMethodID(array_list, "iterator", "()Ljava/util/Iterator;"));
    REQUIRE_FALSE(jni()->ExceptionCheck());

    indexer_.Initialize();
    cache_ = std::make_unique<ClassFilesCache>(&indexer_, kRulesCacheBytes);
    // The flag is process-wide and matters while DefaultConfig() builds the rules, so it is
    // changed just around that call and then put back for other tests.
    const bool saved = core::GetFlag(FLAGS_enable_msg_to_string);
    core::SetFlag(&FLAGS_enable_msg_to_string, msg_to_string);
    config_ = DefaultConfig();
    core::SetFlag(&FLAGS_enable_msg_to_string, saved);
  }
  // The cache holds a pointer to indexer_, so it goes before Cleanup(). The remaining members are
  // destroyed after this body, frame_ last.
  ~RulesFixture() {
    cache_.reset();
    indexer_.Cleanup();
  }

  // Callers share the fixture's configuration, indexer and cache through raw pointers, so a caller
  // must be destroyed before the fixture. Each new caller starts a new use with its own
  // instruction count.
  std::unique_ptr<SafeMethodCaller> NewCaller() {
    return std::make_unique<SafeMethodCaller>(
        config_.get(), config_->quota(Config::MethodCallQuotaType::PrettyPrinters), &indexer_,
        cache_.get());
  }

  // Whether the application's iterator still has both elements ahead (read without the caller).
  bool ApplicationIteratorUnmoved() {
    ScopedLocalFrame frame;
    jclass cls = jni()->FindClass("com/vornel/common/collect/AbstractIndexedListIterator");
    // The field is read through JNI without running any Java method. Position 0 means nothing has
    // been consumed; a next() that got through would have moved it.
    return jni()->GetIntField(application_iterator_, jni()->GetFieldID(cls, "position", "I")) == 0;
  }

  jobject list() const { return list_; }
  jobject application_iterator() const { return application_iterator_; }
  jobject message() const { return message_; }
  jobject array_list() const { return array_list_; }

 private:
  // Declared first so that it is destroyed last, after the members that may still use local
  // references.
  ScopedLocalFrame frame_;
  // These raw references are valid only while frame_ is open and only on the thread that built the
  // fixture.
  jclass list_class_ = nullptr;
  jobject list_ = nullptr;
  jobject application_iterator_ = nullptr;
  jobject message_ = nullptr;
  jobject array_list_ = nullptr;
  JvmClassIndexer indexer_;
  std::unique_ptr<ClassFilesCache> cache_;
  std::unique_ptr<Config> config_;
};

TEST_CASE("An iterator made during the use advances; the application's own stays put (JVM)") {
  RulesFixture f(false);
  const struct {
    const char* what;
    jobject collection;
    std::string collection_class;
    std::string first;
  } kCases[] = {
      {"immutable list", f.list(), kRulesList, "\"x\""},
      {"ArrayList", f.array_list(), "Ljava/util/ArrayList;", "\"z\""},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.what);
    ScopedLocalFrame frame;
    // iterator() and next() go through this one caller, because the iterator must come from the
    // same use that advances it.
    std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
    ErrorOr<JVariant> iterator = caller->Invoke(
        testing::CalledMethod(c.collection_class, "iterator", "()Ljava/util/Iterator;"),
        JVariant::BorrowedRef(c.collection), {});
    REQUIRE_FALSE(iterator.is_error());
    // A raw reference read out of `iterator`, which therefore stays in scope until next() has been
    // called.
    jobject made = nullptr;
    REQUIRE(iterator.value().get(&made));
    EXPECT_EQ(testing::DescribeCall(
                  caller->Invoke(testing::CalledMethod(kRulesIterator, "next", kRulesNextSignature),
                                 JVariant::BorrowedRef(made), {})),
              c.first);
    // Called directly, not interpreted.
    EXPECT_EQ(caller->instructions_executed(), 0);
  }

  // The application's iterator was not handed out by this new caller. hasNext() is still allowed,
  // as it consumes nothing.
  std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
  EXPECT_EQ(
      testing::DescribeCall(caller->Invoke(testing::CalledMethod(kRulesIterator, "hasNext", "()Z"),
                                           JVariant::BorrowedRef(f.application_iterator()), {})),
      "<boolean>true");
  // The call names the Iterator interface, but the refusal names the class whose next() the object
  // would really run.
  EXPECT_EQ(
      testing::DescribeCall(
          caller->Invoke(testing::CalledMethod(kRulesIterator, "next", kRulesNextSignature),
                         JVariant::BorrowedRef(f.application_iterator()), {})),
      std::string(MethodNotSafe) + "\ncom.vornel.common.collect.AbstractIndexedListIterator.next");
  // A refusal does not end the use: the same caller still answers size() for the two elements.
  EXPECT_EQ(testing::DescribeCall(caller->Invoke(testing::CalledMethod(kRulesList, "size", "()I"),
                                                 JVariant::BorrowedRef(f.list()), {})),
            "<int>2");
  // Covers all three calls above: neither the allowed ones nor the refused one interpreted an
  // instruction.
  EXPECT_EQ(caller->instructions_executed(), 0);
  EXPECT(f.ApplicationIteratorUnmoved());
}

TEST_CASE(
    "A message's inherited toString is called directly only with enable_msg_to_string (JVM)") {
  // The flag takes effect when the configuration is built, so each value needs its own fixture;
  // the first is torn down before the second starts.
  for (bool msg_to_string : {true, false}) {
    CAPTURE(msg_to_string);
    RulesFixture f(msg_to_string);
    std::unique_ptr<SafeMethodCaller> caller = f.NewCaller();
    // The text is the same under both settings, so only the instruction count below tells a direct
    // call from an interpreted one.
    EXPECT_EQ(testing::DescribeCall(
                  caller->Invoke(testing::CalledMethod("Lcom/vornel/msg/TestMessage;", "toString",
                                                       "()Ljava/lang/String;"),
                                 JVariant::BorrowedRef(f.message()), {})),
              "\"message\"");
    // Without the rule the default rule interprets it (ldc, areturn).
    EXPECT_EQ(caller->instructions_executed(), msg_to_string ? 0 : 2);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
