/*
 * Exercises the class indexer against a running JVM, along with the object map and the observer
 * list. Most cases load classes through JNI, feed them to the indexer through the scan in
 * Initialize or by calling JvmtiOnClassPrepare directly, and then compare announcements, map sizes
 * and lookup results. A shared fixture subscribes before any class is fed, so its log covers both
 * ways in. Cases about failures put a counting JVMTI layer or a log recorder around the same
 * calls. Cases that need no loaded class build a bare indexer instead.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"

#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/counting_jvmti.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::JvmOutputCapture;
using testing::ScopedLocalFrame;

constexpr char kSubjects[] = "Lcom/vornel/zuvotest/Subjects;";
constexpr char kSubjectsName[] = "com.vornel.zuvotest.Subjects";
// The signature keeps the '$' of the nested class, while the name below joins it with a dot.
// Lookups by name expect the dotted form.
constexpr char kInnerSubject[] = "Lcom/vornel/zuvotest/Subjects$BadToString;";
constexpr char kInnerSubjectName[] = "com.vornel.zuvotest.Subjects.BadToString";
constexpr char kFields[] = "Lcom/vornel/zuvotest/IndexedFields;";
constexpr char kStatisticianName[] = "com.vornel.zuraradi.zuvo.debuglets.java.Statistician";
constexpr char kStatistician[] = "Lcom/vornel/zuraradi/zuvo/debuglets/java/Statistician;";
// Upper bound on forced collections, so that a class which never goes away fails the test instead
// of looping forever.
constexpr int kMaxCollections = 10;

// An indexer with a subscriber that records every announcement as "type name|signature".
struct IndexerFixture {
  // The constructor body runs after all members exist, so the callback can push into `announced`
  // even though that vector is declared last.
  IndexerFixture() {
    subscription = indexer.SubscribeOnClassPreparedEvents(
        [this](const std::string& type_name, const std::string& signature) {
          announced.push_back(type_name + "|" + signature);
        });
  }
  ~IndexerFixture() {
    // Unsubscribing comes first, while `announced` is still alive, so the callback that captured
    // `this` cannot run during or after teardown. Cleanup runs here even when a test has already
    // called it, so it has to tolerate a second call.
    indexer.UnsubscribeOnClassPreparedEvents(std::move(subscription));
    indexer.Cleanup();
  }

  int AnnouncedTimes(const std::string& entry) const {
    return static_cast<int>(std::count(announced.begin(), announced.end(), entry));
  }

  // Declaration order matters: the environment is obtained before the local frame opens, and the
  // indexer is built inside that frame. Destruction runs in reverse, so the indexer goes before
  // the frame closes.
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  JvmClassIndexer indexer;
  ClassIndexer::OnClassPreparedEventHandle subscription;
  std::vector<std::string> announced;
};

// Loads (and prepares) a class of the test class path through JNI.
jclass LoadTestClass(const char* internal_name) {
  // `internal_name` uses slashes and has no "L" and ";" around it, as FindClass expects. The
  // result is a local reference that the caller must own; the tests wrap it in a JniLocalRef at
  // once.
  jclass cls = jni()->FindClass(internal_name);
  REQUIRE(cls != nullptr);
  return cls;
}

// A class loader over `directory` alone, with the boot loader as parent.
JniLocalRef IndexerDirectoryClassLoader(const char* directory) {
  JNIEnv* env = jni();
  JavaClass file_class, uri_class, url_class, loader_class;
  REQUIRE(file_class.FindWithJNI("java/io/File"));
  REQUIRE(uri_class.FindWithJNI("java/net/URI"));
  REQUIRE(url_class.FindWithJNI("java/net/URL"));
  REQUIRE(loader_class.FindWithJNI("java/net/URLClassLoader"));
  JniLocalRef path = JniToJavaString(directory);
  JniLocalRef file(
      env->NewObject(file_class.get(), file_class.GetConstructor("(Ljava/lang/String;)V"),
                     path.get()));
  // Going through a URI escapes special characters in the path, and gives an existing directory a
  // trailing slash. URLClassLoader needs that slash to treat the URL as a directory rather than a
  // jar.
  JniLocalRef uri(env->CallObjectMethod(
      file.get(), file_class.GetInstanceMethod("toURI", "()Ljava/net/URI;")));
  JniLocalRef url(env->CallObjectMethod(
      uri.get(), uri_class.GetInstanceMethod("toURL", "()Ljava/net/URL;")));
  JniLocalRef urls(env->NewObjectArray(1, url_class.get(), url.get()));
  // The null parent means that lookups are not delegated to the application class loader. A class
  // that is also on the test class path is therefore defined a second time, as a distinct class
  // object, which the garbage collection test depends on.
  JniLocalRef loader(env->NewObject(
      loader_class.get(), loader_class.GetConstructor("([Ljava/net/URL;Ljava/lang/ClassLoader;)V"),
      urls.get(), nullptr));
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(loader != nullptr);
  return loader;
}

TEST_CASE("Class indexer announces a class met by Initialize and by a late event once (JVM)") {
  IndexerFixture f;
  // Both classes are loaded before Initialize so that its scan meets them; the event for the first
  // one comes later, as a repeat.
  JniLocalRef subjects(LoadTestClass("com/vornel/zuvotest/Subjects"));
  JniLocalRef inner(LoadTestClass("com/vornel/zuvotest/Subjects$BadToString"));
  {
    // A reference per loaded class, asked for before any JNI call: -Xcheck:jni says nothing.
    JvmOutputCapture output;
    f.indexer.Initialize();
    EXPECT_EQ(output.Finish().find("JNI local refs"), std::string::npos);
  }
  const std::string subjects_entry = std::string(kSubjectsName) + "|" + kSubjects;
  EXPECT_EQ(f.AnnouncedTimes(subjects_entry), 1);
  EXPECT_EQ(f.AnnouncedTimes("java.lang.String|Ljava/lang/String;"), 1);
  EXPECT_EQ(f.AnnouncedTimes(std::string(kInnerSubjectName) + "|" + kInnerSubject), 1);
  // Even a small JVM has loaded hundreds of classes by now, so a count above 100 shows that the
  // scan covered more than the test's own classes. The equal sizes below show one object entry,
  // one hash entry and one announcement per recorded class.
  const size_t recorded = f.indexer.object_map_size();
  EXPECT_GT(recorded, 100u);
  EXPECT_EQ(f.indexer.hash_index_size(), recorded);
  EXPECT_EQ(f.announced.size(), recorded);
  // The references to every loaded class that the scan was handed are gone again.
  EXPECT_EQ(testing::CountJniRoots(subjects.get()).local, 1);

  // The class is already recorded, so the event must change neither the sizes nor the number of
  // announcements.
  f.indexer.JvmtiOnClassPrepare(static_cast<jclass>(subjects.get()));
  EXPECT_EQ(f.AnnouncedTimes(subjects_entry), 1);
  EXPECT_EQ(f.indexer.object_map_size(), recorded);
  EXPECT_EQ(f.indexer.hash_index_size(), recorded);

  // Found by signature and by name, nested classes by their dotted name.
  JniLocalRef by_signature(f.indexer.FindClassBySignature(kSubjects));
  EXPECT(f.env->IsSameObject(by_signature.get(), subjects.get()));
  JniLocalRef by_name(f.indexer.FindClassByName(kSubjectsName));
  EXPECT(f.env->IsSameObject(by_name.get(), subjects.get()));
  JniLocalRef inner_by_name(f.indexer.FindClassByName(kInnerSubjectName));
  EXPECT(f.env->IsSameObject(inner_by_name.get(), inner.get()));
  // The binary name with '$' is not an alias: the hash and the comparison work on the dotted name
  // alone.
  EXPECT(f.indexer.FindClassByName("com.vornel.zuvotest.Subjects$BadToString") == nullptr);
  EXPECT(f.indexer.FindClassBySignature("Lcom/x/Missing;") == nullptr);

  f.indexer.Cleanup();
  EXPECT_EQ(f.indexer.object_map_size(), 0u);
  EXPECT_EQ(f.indexer.hash_index_size(), 0u);
  EXPECT(f.indexer.FindClassBySignature(kSubjects) == nullptr);
}

TEST_CASE("Class indexer confirms only the candidates of the name's hash (JVM)") {
  IndexerFixture f;
  f.indexer.Initialize();
  // Created after Initialize, so the signature calls of the scan stay out of the count. A lookup
  // that compared signatures class by class would make far more than the one call expected below.
  testing::CountingJvmti counting;
  JniLocalRef string_class(f.indexer.FindClassBySignature("Ljava/lang/String;"));
  EXPECT(string_class != nullptr);
  EXPECT_EQ(counting.get_class_signature_calls.load(), 1);
}

TEST_CASE("Class indexer forgets a class of a dropped class loader after GC (JVM)") {
  IndexerFixture f;
  JniLocalRef loader = IndexerDirectoryClassLoader(VORNEL_ZUVO_BROKEN_CLASSES);
  ExceptionOr<JniLocalRef> loaded =
      jniproxy::Class()->forName(kStatisticianName, JNI_TRUE, loader.get());
  REQUIRE_FALSE(loaded.HasException());
  JniLocalRef dropped = loaded.Release();
  JniLocalRef kept(LoadTestClass("com/vornel/zuraradi/zuvo/debuglets/java/Statistician"));
  // The rest of the test needs two distinct classes sharing one name. If the loader had delegated,
  // both references would mean the same class and the indexer would record it once.
  REQUIRE_FALSE(f.env->IsSameObject(dropped.get(), kept.get()));

  // Two classes of one name: the first recorded is found by name and by signature.
  f.indexer.JvmtiOnClassPrepare(static_cast<jclass>(dropped.get()));
  f.indexer.JvmtiOnClassPrepare(static_cast<jclass>(kept.get()));
  const std::string entry = std::string(kStatisticianName) + "|" + kStatistician;
  EXPECT_EQ(f.AnnouncedTimes(entry), 2);
  JniLocalRef first(f.indexer.FindClassByName(kStatisticianName));
  EXPECT(f.env->IsSameObject(first.get(), dropped.get()));
  // A local reference is a strong root, so this one would keep the class alive through every
  // collection.
  first.reset();
  REQUIRE_EQ(f.indexer.hash_index_size(), 2u);

  // The class and its loader keep each other reachable, so both references have to go before
  // either can be collected.
  dropped.reset();
  loader.reset();
  bool forgotten = false;
  for (int i = 0; i < kMaxCollections && !forgotten; ++i) {
    REQUIRE_EQ(jvmti()->ForceGarbageCollection(), JVMTI_ERROR_NONE);
    // The lookup must succeed in every round because `kept` stays loaded. Until the other class is
    // gone the result may be either of the two, so its identity is checked only once the index has
    // shrunk. `found` is released at the end of the round; otherwise it could hold the dropped
    // class through the next collection.
    JniLocalRef found(f.indexer.FindClassBySignature(kStatistician));
    REQUIRE(found != nullptr);
    forgotten = f.indexer.hash_index_size() == 1;
    if (forgotten) EXPECT(f.env->IsSameObject(found.get(), kept.get()));
  }
  REQUIRE(forgotten);
  EXPECT_EQ(f.indexer.object_map_size(), 1u);
}

TEST_CASE("Class indexer skips classes whose signature JVMTI does not give (JVM)") {
  ::testing::LogRecords records({"jvm_class_indexer.cc"});
  IndexerFixture f;
  JniLocalRef subjects(LoadTestClass("com/vornel/zuvotest/Subjects"));
  testing::CountingJvmti counting;
  counting.get_class_signature_error = JVMTI_ERROR_INVALID_CLASS;
  f.indexer.JvmtiOnClassPrepare(static_cast<jclass>(subjects.get()));
  EXPECT(f.announced.empty());
  // A class whose signature cannot be read leaves no partial entry, which is why the same event
  // succeeds once the error is lifted.
  EXPECT_EQ(f.indexer.object_map_size(), 0u);

  counting.get_class_signature_error = JVMTI_ERROR_NONE;
  f.indexer.JvmtiOnClassPrepare(static_cast<jclass>(subjects.get()));
  EXPECT_EQ(f.announced.size(), 1u);
  // A lookup confirms its candidate by asking for the signature, so the injected error makes it
  // return null. The entry must survive that: the next lookup, without the error, finds the class
  // again.
  counting.get_class_signature_error = JVMTI_ERROR_INVALID_CLASS;
  EXPECT(f.indexer.FindClassBySignature(kSubjects) == nullptr);
  counting.get_class_signature_error = JVMTI_ERROR_NONE;
  JniLocalRef found(f.indexer.FindClassBySignature(kSubjects));
  EXPECT(f.env->IsSameObject(found.get(), subjects.get()));
  // JVMTI_ERROR_INVALID_CLASS has the value 21. The two records come from the rejected event and
  // the failed lookup; the calls made without the error log nothing.
  EXPECT(records.Take() == (std::vector<std::string>{"E GetClassSignature failed, error: 21",
                                                     "E GetClassSignature failed, error: 21"}));
}

TEST_CASE("Class indexer primitive types") {
  JvmClassIndexer indexer;
  // The position in this table must equal the numeric value of the JType, since the loop casts the
  // index: 0 gives "V", 6 gives "J" and 8 gives "D".
  const char* const signatures[] = {"V", "Z", "B", "C", "S", "I", "J", "F", "D"};
  for (int type = 0; type < 9; ++type) {
    CAPTURE(type);
    std::shared_ptr<ClassIndexer::Type> primitive = indexer.GetPrimitiveType(static_cast<JType>(type));
    REQUIRE(primitive != nullptr);
    EXPECT(primitive->GetType() == static_cast<JType>(type));
    EXPECT_EQ(primitive->GetSignature(), signatures[type]);
    EXPECT(primitive->FindClass() == nullptr);
    EXPECT(primitive->FindField(true, "x", "I") == nullptr);
    // Pointer equality shows that repeated calls hand out the same object.
    EXPECT(indexer.GetPrimitiveType(static_cast<JType>(type)) == primitive);
  }
  EXPECT(indexer.GetPrimitiveType(JType::Object) == nullptr);
}

TEST_CASE("Class references load arrays of loaded elements through Class.forName (JVM)") {
  ::testing::LogRecords records({"jvm_class_indexer.cc"});
  IndexerFixture f;
  // An array of objects is found through its element class, so java.lang.String must be in the
  // index before "[Ljava/lang/String;" is asked for. "[I" and "[[D" have primitive elements and
  // need no such entry.
  f.indexer.Initialize();
  struct Case {
    const char* signature;
    bool found;
  };
  const Case cases[] = {
      {"[I", true},
      {"[[D", true},
      {"[Ljava/lang/String;", true},
      {"[[Lcom/x/Y;", false},  // com.x.Y is not loaded
      {"Lcom/x/Y;", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.signature);
    std::shared_ptr<ClassIndexer::Type> reference = f.indexer.GetReference(c.signature);
    REQUIRE(reference != nullptr);
    EXPECT(reference->GetType() == JType::Object);
    EXPECT_EQ(reference->GetSignature(), c.signature);
    jclass cls = reference->FindClass();
    EXPECT_EQ(cls != nullptr, c.found);
    // The cases that are not found end here; after the loop the test checks that they neither
    // logged anything nor left an exception pending.
    if (cls == nullptr) continue;
    EXPECT_EQ(GetClassSignature(cls), c.signature);
    // Raw comparison instead of IsSameObject: the second call must return the very same reference,
    // not another one to the same class. The test does not delete it.
    EXPECT(reference->FindClass() == cls);  // cached
  }
  EXPECT(records.Take().empty());
  EXPECT_FALSE(f.env->ExceptionCheck());
}

TEST_CASE("Class references are shared while held and made anew afterwards") {
  JvmClassIndexer indexer;
  std::shared_ptr<ClassIndexer::Type> first = indexer.GetReference("Lcom/x/Y;");
  std::shared_ptr<ClassIndexer::Type> second = indexer.GetReference("Lcom/x/Y;");
  EXPECT(first == second);
  EXPECT(indexer.GetReference("Lcom/x/Z;") != first);
  // A weak pointer does not keep the reference alive, so it expires once `first` and `second` are
  // both reset, provided the indexer holds no strong pointer of its own.
  std::weak_ptr<ClassIndexer::Type> watch = first;
  first.reset();
  second.reset();
  EXPECT(watch.expired());
  std::shared_ptr<ClassIndexer::Type> third = indexer.GetReference("Lcom/x/Y;");
  REQUIRE(third != nullptr);
  EXPECT_EQ(third->GetSignature(), "Lcom/x/Y;");
  EXPECT(watch.expired());
}

TEST_CASE("Class references find and cache field ids, static and instance apart (JVM)") {
  ::testing::LogRecords records({"jni_utils.cc"});
  IndexerFixture f;
  JniLocalRef fields(LoadTestClass("com/vornel/zuvotest/IndexedFields"));
  // The reference finds its class through the index, so the class has to be recorded before a
  // field can be looked up.
  f.indexer.JvmtiOnClassPrepare(static_cast<jclass>(fields.get()));
  std::shared_ptr<ClassIndexer::Type> reference = f.indexer.GetReference(kFields);
  jfieldID counter = reference->FindField(true, "counter", "I");
  EXPECT(counter == f.env->GetStaticFieldID(static_cast<jclass>(fields.get()), "counter", "I"));
  EXPECT(reference->FindField(true, "counter", "I") == counter);
  jfieldID x = reference->FindField(false, "x", "I");
  EXPECT(x == f.env->GetFieldID(static_cast<jclass>(fields.get()), "x", "I"));
  EXPECT(reference->FindField(false, "name", "Ljava/lang/String;") != nullptr);
  // Drops whatever was logged so far, so the counts below cover the failing lookups alone.
  records.Take();

  // No static x: null, the Java exception logged and cleared.
  EXPECT(reference->FindField(true, "x", "I") == nullptr);
  EXPECT_FALSE(f.env->ExceptionCheck());
  const std::vector<std::string> lines = records.Take();
  REQUIRE_EQ(lines.size(), 1u);
  // rfind with position 0 is a prefix test, which leaves the rest of the line free to vary.
  EXPECT_EQ(lines[0].rfind("E Java exception Ljava/lang/NoSuchFieldError; thrown at x", 0), 0u);
  // Failures are not cached: asked again, it is looked up (and logged) again.
  EXPECT(reference->FindField(true, "x", "I") == nullptr);
  EXPECT_EQ(records.Take().size(), 1u);
  // `counter` is static, so asking for it as an instance field fails just as the static `x` did.
  EXPECT(reference->FindField(false, "counter", "I") == nullptr);
  EXPECT_FALSE(f.env->ExceptionCheck());
}

TEST_CASE("JobjectMap keeps one entry per object, with the reference its policy makes (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  JNIEnv* env = jni();
  JniLocalRef object(jniproxy::Object()->NewObject().Release());
  JniLocalRef other(jniproxy::Object()->NewObject().Release());
  REQUIRE(object != nullptr);
  // Declared outside the inner block because the hook still writes to it while the map is being
  // destroyed.
  std::vector<int> released;
  {
    JobjectMap<JObject_GlobalRef, int> map;
    map.set_release_hook([&released](jobject, int* value) { released.push_back(*value); });
    JobjectMap<JObject_GlobalRef, int>::Entry* entry = nullptr;
    REQUIRE(map.Insert(object.get(), 1, &entry));
    REQUIRE(entry != nullptr);
    EXPECT(env->IsSameObject(entry->first, object.get()));
    EXPECT_EQ(testing::CountJniRoots(object.get()).global, 1);
    // The same object through another reference: the entry already there.
    JniLocalRef again(env->NewLocalRef(object.get()));
    JobjectMap<JObject_GlobalRef, int>::Entry* existing = nullptr;
    // A rejected insert returns false but still points `existing` at the present entry, whose
    // value stays 1 instead of becoming 2.
    EXPECT_FALSE(map.Insert(again.get(), 2, &existing));
    EXPECT(existing == entry);
    EXPECT_EQ(entry->second, 1);
    // `entry` is reused and now points at the entry for `other`.
    REQUIRE(map.Insert(other.get(), 3, &entry));
    EXPECT_EQ(*map.Find(again.get()), 1);
    EXPECT_EQ(map.size(), 2u);

    EXPECT(map.Remove(object.get()));
    EXPECT_FALSE(map.Remove(object.get()));
    EXPECT(map.Find(object.get()) == nullptr);
    EXPECT_EQ(testing::CountJniRoots(object.get()).global, 0);
    EXPECT_EQ(testing::CountJniRoots(other.get()).global, 1);
  }
  // Destruction releases the rest through the hook.
  EXPECT(released == std::vector<int>{3});
  EXPECT_EQ(testing::CountJniRoots(other.get()).global, 0);
}

TEST_CASE("Observable calls subscribers in order and ignores a null handle") {
  Observable observable;
  std::vector<std::string> calls;
  Observable::Handle first =
      observable.Subscribe([&calls](const std::string& a, const std::string&) {
        calls.push_back("1" + a);
      });
  Observable::Handle second =
      observable.Subscribe([&calls](const std::string& a, const std::string& b) {
        calls.push_back("2" + a + b);
      });
  observable.Fire("x", "y");
  observable.Unsubscribe(nullptr);
  observable.Unsubscribe(std::move(first));
  observable.Fire("p", "q");
  // The first Fire reaches both subscribers in order of subscription and gives "1x" then "2xy".
  // After the first handle is given back, the second Fire adds only "2pq".
  EXPECT(calls == (std::vector<std::string>{"1x", "2xy", "2pq"}));
}

}  // namespace
}  // namespace zuraradi::zuvo
