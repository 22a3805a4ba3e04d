// MethodCallResult in the test JVM (debugger_test_jvm.h, -Xcheck:jni): the pending-exception
// capture, the exception message, and the global references a result owns, counted as the JVM's
// roots of the object.
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

#include <jni.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using Kind = JVariant::ReferenceKind;
using testing::CountJniRoots;
using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

// Gives the object's root counts as {global, local}, so that one comparison checks both: {1, 1} is
// one global reference beside one local one.
std::pair<int, int> McrRoots(jobject object) {
  const testing::JniRootCounts counts = CountJniRoots(object);
  return {counts.global, counts.local};
}

// Reads the reference without taking a new one, so the pointer is usable only while the result
// still holds it.
jobject McrReferenceOf(const MethodCallResult& result) {
  jobject object = nullptr;
  result.return_value().get(&object);
  return object;
}

JniLocalRef McrNewJavaObject() { return jniproxy::Object()->NewObject().Release(); }

// Calls remove() on a fresh ArrayList iterator, which throws IllegalStateException and leaves it
// pending.
void McrThrowIllegalState() {
  JNIEnv* env = jni();
  JniLocalRef list_class(env->FindClass("java/util/ArrayList"));
  REQUIRE(list_class != nullptr);
  const jmethodID constructor =
      env->GetMethodID(static_cast<jclass>(list_class.get()), "<init>", "()V");
  const jmethodID iterator =
      env->GetMethodID(static_cast<jclass>(list_class.get()), "iterator", "()Ljava/util/Iterator;");
  JniLocalRef list(env->NewObject(static_cast<jclass>(list_class.get()), constructor));
  JniLocalRef it(env->CallObjectMethod(list.get(), iterator));
  // Everything up to here has to succeed, so that the exception a caller finds pending can only be
  // the one from remove().
  REQUIRE_FALSE(env->ExceptionCheck());
  JniLocalRef iterator_class(env->FindClass("java/util/Iterator"));
  const jmethodID remove =
      env->GetMethodID(static_cast<jclass>(iterator_class.get()), "remove", "()V");
  REQUIRE(remove != nullptr);
  // No next() came before, so the iterator has no element to remove and throws. The exception is
  // deliberately left uncleared for the caller.
  env->CallVoidMethod(it.get(), remove);
}

// Requests a collection through System.gc(). The weak-reference checks of the keep-alive test rely
// on unreachable objects being gone once it returns.
void McrRunGc() {
  JNIEnv* env = jni();
  JniLocalRef system_class(env->FindClass("java/lang/System"));
  const jmethodID gc = env->GetStaticMethodID(static_cast<jclass>(system_class.get()), "gc", "()V");
  env->CallStaticVoidMethod(static_cast<jclass>(system_class.get()), gc);
  REQUIRE_FALSE(env->ExceptionCheck());
}

TEST_CASE("PendingJniException without a pending exception is a void success (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  const MethodCallResult result = MethodCallResult::PendingJniException();
  EXPECT(result.type() == MethodCallResult::Type::Success);
  EXPECT(result.return_value().type() == JType::Void);
  EXPECT(result.error().format.empty());
  EXPECT_FALSE(jni()->ExceptionCheck());
  // An empty string means that the JVM's JNI checking printed no warning during the test.
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("PendingJniException takes and clears a thrown IllegalStateException (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  McrThrowIllegalState();
  // Guards the setup: with nothing pending, the capture below would give a void Success instead of
  // an exception.
  REQUIRE(jni()->ExceptionCheck());

  const MethodCallResult result = MethodCallResult::PendingJniException();
  EXPECT_FALSE(jni()->ExceptionCheck());
  EXPECT(result.type() == MethodCallResult::Type::JavaException);
  EXPECT(result.return_value().reference_kind() == Kind::Global);
  const jobject exception = McrReferenceOf(result);
  REQUIRE(exception != nullptr);
  EXPECT(jni()->GetObjectRefType(exception) == JNIGlobalRefType);
  // The local reference ExceptionOccurred made is gone: the result's is the only root.
  EXPECT(McrRoots(exception) == std::pair(1, 0));

  const FormatMessageModel message = result.format_exception();
  EXPECT_EQ(message.format, "An exception occurred: $0");
  EXPECT_EQ(message.parameters, std::vector<std::string>{"java.lang.IllegalStateException"});
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("Every result holds its object as a global reference of its own (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  JniLocalRef object = McrNewJavaObject();
  // The baseline for the counts below: one local root, held by `object`, and no global one.
  REQUIRE(McrRoots(object.get()) == std::pair(0, 1));

  // Whatever kind of reference goes in, a global one has to come out. The borrowed case wraps the
  // reference of `object` itself, while the others start from a new reference of the given kind.
  for (Kind kind : {Kind::Local, Kind::Global, Kind::WeakGlobal, Kind::Borrowed}) {
    CAPTURE(static_cast<int>(kind));
    {
      MethodCallResult result =
          MethodCallResult::Success(kind == Kind::Borrowed ? JVariant::BorrowedRef(object.get())
                                                           : JVariant::NewRef(kind, object.get()));
      EXPECT(result.type() == MethodCallResult::Type::Success);
      EXPECT(result.return_value().reference_kind() == Kind::Global);
      EXPECT(jni()->GetObjectRefType(McrReferenceOf(result)) == JNIGlobalRefType);
      EXPECT(jni()->IsSameObject(McrReferenceOf(result), object.get()));
      // The producer's reference was released (a borrowed one was never owned).
      EXPECT(McrRoots(object.get()) == std::pair(1, 1));
    }
    // Leaving the block destroyed the result and its global reference, so the count falls from {1,
    // 1} back to the baseline before the next kind is tried.
    EXPECT(McrRoots(object.get()) == std::pair(0, 1));
  }

  {
    const MethodCallResult thrown = MethodCallResult::JavaException(object.get());
    EXPECT(thrown.type() == MethodCallResult::Type::JavaException);
    // The handles differ although both refer to the same object, which shows that the result did
    // not simply store the pointer it was given.
    EXPECT(McrReferenceOf(thrown) != object.get());
    EXPECT(McrRoots(object.get()) == std::pair(1, 1));  // the caller keeps its own
  }
  EXPECT(McrRoots(object.get()) == std::pair(0, 1));
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("Copying a result makes a second global reference; moving hands it over (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  JniLocalRef object = McrNewJavaObject();
  {
    MethodCallResult original =
        MethodCallResult::Success(JVariant::NewRef(Kind::Local, object.get()));
    MethodCallResult copy(original);
    EXPECT(copy.type() == MethodCallResult::Type::Success);
    // Comparing handles tells two references apart; IsSameObject below then confirms that both
    // lead to one object.
    EXPECT(McrReferenceOf(copy) != McrReferenceOf(original));
    EXPECT(jni()->GetObjectRefType(McrReferenceOf(copy)) == JNIGlobalRefType);
    EXPECT(jni()->GetObjectRefType(McrReferenceOf(original)) == JNIGlobalRefType);
    EXPECT(jni()->IsSameObject(McrReferenceOf(copy), McrReferenceOf(original)));
    EXPECT(McrRoots(object.get()) == std::pair(2, 1));

    // Starts as an Error with a message, so the copy assignment has to replace the type and clear
    // the message as well as bring in the value.
    MethodCallResult assigned = MethodCallResult::Error(FormatMessageModel{"x", {}});
    assigned = copy;
    EXPECT(assigned.type() == MethodCallResult::Type::Success);
    EXPECT(assigned.error().format.empty());
    // Three global references now, one each for original, copy and assigned, beside the local one
    // in `object`.
    EXPECT(McrRoots(object.get()) == std::pair(3, 1));

    const jobject held = McrReferenceOf(original);
    // The move passes on the handle itself: the pointer read before it must turn up unchanged in
    // `moved`, and the total stays at three.
    MethodCallResult moved(std::move(original));
    EXPECT(McrReferenceOf(moved) == held);
    EXPECT(original.return_value().type() == JType::Void);  // NOLINT: the moved-from state
    EXPECT(McrRoots(object.get()) == std::pair(3, 1));

    // The target already owns a reference here, the one it got from `copy`. It must be deleted
    // when the one from `moved` comes in, so the global count drops from three to two: those of
    // copy and assigned.
    assigned = std::move(moved);
    EXPECT(McrReferenceOf(assigned) == held);
    EXPECT(moved.return_value().type() == JType::Void);  // NOLINT: the moved-from state
    EXPECT(McrRoots(object.get()) == std::pair(2, 1));
  }
  // Copy and assigned released the last two global references at the end of the block; the emptied
  // original and moved had none to delete.
  EXPECT(McrRoots(object.get()) == std::pair(0, 1));
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

// Sets up no JVM, since the values used are void or an int and there is no object to reference.
TEST_CASE("Error results carry their message; a move leaves the source empty") {
  const FormatMessageModel refusal{"Calling $0 is not allowed", {"java.lang.Object.wait"}};
  MethodCallResult error = MethodCallResult::Error(refusal);
  EXPECT(error.type() == MethodCallResult::Type::Error);
  EXPECT(error.return_value().type() == JType::Void);
  EXPECT_EQ(error.error().format, refusal.format);
  EXPECT_EQ(error.error().parameters, refusal.parameters);

  const MethodCallResult copy(error);
  EXPECT_EQ(copy.error().format, refusal.format);
  // The copy must leave the source's message intact, unlike the move that follows.
  EXPECT_EQ(error.error().format, refusal.format);

  MethodCallResult moved(std::move(error));
  EXPECT_EQ(moved.error().format, refusal.format);
  EXPECT_EQ(moved.error().parameters, refusal.parameters);
  EXPECT(error.error().format.empty());      // NOLINT: the moved-from state
  EXPECT(error.error().parameters.empty());  // NOLINT: the moved-from state

  // Starts as a Success holding 3, so that the move assignment has to change the type too and not
  // just fill in the message.
  MethodCallResult target = MethodCallResult::Success(JVariant::Int(3));
  target = std::move(moved);
  EXPECT(target.type() == MethodCallResult::Type::Error);
  EXPECT_EQ(target.error().parameters, refusal.parameters);
  EXPECT(moved.error().format.empty());  // NOLINT: the moved-from state
}

TEST_CASE("Results keep their object alive and release it when the last goes (JVM)") {
  DebuggerTestEnv();
  testing::JvmOutputCapture jvm_output;
  JNIEnv* env = jni();
  jweak weak = nullptr;
  std::vector<MethodCallResult> keeper;
  {
    // The frame ends with the block and takes the local references with it. After that the result
    // in `keeper` is the one strong hold on the object that the test has left.
    ScopedLocalFrame frame;
    JniLocalRef object = McrNewJavaObject();
    // A weak global reference does not keep its object alive, and it compares equal to null once
    // the object has been collected. That makes it the probe for both checks below.
    weak = env->NewWeakGlobalRef(object.get());
    keeper.push_back(MethodCallResult::Success(JVariant::NewRef(Kind::Local, object.get())));
  }
  REQUIRE(weak != nullptr);

  {
    std::vector<MethodCallResult> results;
    // Even rounds move a copy into the vector; odd rounds go through copy assignment onto a void
    // Success and a copying push_back. That is 500 results by each path. The move constructor is
    // noexcept, so the vector also moves its elements whenever it grows.
    for (int i = 0; i < 1000; ++i) {
      MethodCallResult copy(keeper.front());
      if (i % 2 == 0) {
        results.push_back(std::move(copy));
      } else {
        MethodCallResult target = MethodCallResult::Success(JVariant());
        target = copy;
        results.push_back(target);
      }
    }
  }
  McrRunGc();
  // All 1000 results are gone, but `keeper` still holds its reference, so the object must survive.
  // A release too many among the copies could let it be collected here.
  EXPECT_FALSE(env->IsSameObject(weak, nullptr));

  keeper.clear();
  McrRunGc();
  // With the keeper cleared nothing should hold the object any more. A global reference leaked by
  // one of the copies would keep it alive and fail this check.
  EXPECT(env->IsSameObject(weak, nullptr));
  // The weak reference has to be deleted explicitly, even though its object is already gone.
  env->DeleteWeakGlobalRef(weak);
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("format_exception names the class of the held exception (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  JNIEnv* env = jni();
  for (const char* name :
       {"java/lang/NullPointerException", "java/util/ConcurrentModificationException"}) {
    CAPTURE(name);
    JniLocalRef exception_class(env->FindClass(name));
    REQUIRE(exception_class != nullptr);
    const jmethodID constructor =
        env->GetMethodID(static_cast<jclass>(exception_class.get()), "<init>", "()V");
    JniLocalRef exception(env->NewObject(static_cast<jclass>(exception_class.get()), constructor));
    // The result is a temporary that ends with this statement, so the message checked below has to
    // stand without the exception reference it was made from.
    const FormatMessageModel message =
        MethodCallResult::JavaException(exception.get()).format_exception();
    std::string dotted = name;
    // Turns the JNI spelling into the one the message uses: java/lang/NullPointerException becomes
    // java.lang.NullPointerException.
    for (char& c : dotted) c = c == '/' ? '.' : c;
    EXPECT_EQ(message.format, MethodCallExceptionOccurred);
    EXPECT_EQ(message.parameters, std::vector<std::string>{dotted});
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
