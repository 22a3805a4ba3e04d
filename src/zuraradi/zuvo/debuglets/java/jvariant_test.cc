// JVariant: values, text, and the JNI references it owns, counted as the JVM's roots of the
// object (debugger_test_jvm.h) under -Xcheck:jni.
#include "zuraradi/zuvo/debuglets/java/jvariant.h"

#include <jni.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "testing/locales.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {
namespace {

using Kind = JVariant::ReferenceKind;
using testing::CountJniRoots;
using testing::DebuggerTestEnv;
using testing::JniRootCounts;
using testing::ScopedLocalFrame;

// (global, local) roots of `object`, as a pair that compares and prints.
std::pair<int, int> Roots(jobject object) {
  // The counts cover everybody's references to the object, the test's own JniLocalRef included,
  // which is why the tests start from (0, 1). A weak global reference shows in neither number.
  const JniRootCounts counts = CountJniRoots(object);
  return {counts.global, counts.local};
}

// The result still belongs to `v`: it must not be deleted here, and it is dead once `v` is
// released or reassigned. A variant that holds no object gives null.
jobject ReferenceOf(const JVariant& v) {
  jobject object = nullptr;
  v.get(&object);
  return object;
}

JniLocalRef NewJavaObject() { return jniproxy::Object()->NewObject().Release(); }

TEST_CASE("JVariant::ToString with and without the type") {
  // The values sit at the edges of a type or of its format: Boolean(2) shows that a non-zero byte
  // other than 1 is true, Char('A') prints its code 65 and not the letter, and 1e8f switches to an
  // exponent. The borrowed 0x10 is no real reference; it only has to be non-null to print as
  // <Object>.
  const struct {
    JVariant value;
    const char* with_type;
    const char* value_only;
  } kCases[] = {
      {JVariant(), "<void>", "<void>"},
      {JVariant::Boolean(1), "<boolean>true", "true"},
      {JVariant::Boolean(2), "<boolean>true", "true"},
      {JVariant::Boolean(0), "<boolean>false", "false"},
      {JVariant::Byte(-5), "<byte>-5", "-5"},
      {JVariant::Char('A'), "<char>65", "65"},
      {JVariant::Char(0xFFFF), "<char>65535", "65535"},
      {JVariant::Short(-32768), "<short>-32768", "-32768"},
      {JVariant::Int(42), "<int>42", "42"},
      {JVariant::Long(std::numeric_limits<jlong>::min()), "<long>-9223372036854775808",
       "-9223372036854775808"},
      {JVariant::Float(0.1f), "<float>0.1", "0.1"},
      {JVariant::Float(1e8f), "<float>1e+08", "1e+08"},
      {JVariant::Double(1.0 / 3), "<double>0.3333333333", "0.3333333333"},
      {JVariant::Double(1e20), "<double>1e+20", "1e+20"},
      {JVariant::Double(-2.5), "<double>-2.5", "-2.5"},
      {JVariant::Double(-0.0), "<double>-0", "-0"},
      {JVariant::Float(1.5e-7f), "<float>1.5e-07", "1.5e-07"},
      {JVariant::Double(std::nan("")), "<double>NaN", "NaN"},
      {JVariant::Double(-std::nan("")), "<double>NaN", "NaN"},  // 0.0 / 0 on this machine
      {JVariant::Double(-INFINITY), "<double>-Infinity", "-Infinity"},
      {JVariant::Float(INFINITY), "<float>Infinity", "Infinity"},
      {JVariant::Null(), "null", "null"},
      {JVariant::BorrowedRef(reinterpret_cast<jobject>(0x10)), "<Object>", "<Object>"},
  };
  // The JVM takes the environment's locale at start, whose decimal separator may be a comma: the
  // text is Java's all the same.
  const int comma_locales =
      ::testing::UnderEachLocale(::testing::kCAndCommaLocales, [&](auto locale) {
        CAPTURE(locale);
        for (const auto& c : kCases) {
          CAPTURE(c.with_type);
          EXPECT_EQ(c.value.ToString(false), c.with_type);
          EXPECT_EQ(c.value.ToString(true), c.value_only);
        }
      });
  // Which locales are installed depends on the machine, so finding none is reported and does not
  // fail the test.
  if (comma_locales == 0) MESSAGE("no locale with a decimal comma installed: checked in C only");
}

TEST_CASE("JVariant::get reads only its own type") {
  const JVariant number = JVariant::Int(7);
  jint i = 0;
  EXPECT(number.get(&i));
  EXPECT_EQ(i, 7);
  // The starting 99, like the 3 further down, would reveal a write by a refused get: an int is
  // neither widened to long nor narrowed to short.
  jlong l = 99;
  EXPECT_FALSE(number.get(&l));
  EXPECT_EQ(l, 99);
  jshort s = 3;
  EXPECT_FALSE(number.get(&s));
  EXPECT_EQ(s, 3);
  // Starts non-null because jobject is the exception: a refused get still sets it to null.
  jobject o = reinterpret_cast<jobject>(0x10);
  EXPECT_FALSE(number.get(&o));
  EXPECT(o == nullptr);

  jchar c = 0;
  // 0xFFFE has its top bit set, so a value that went through a signed 16-bit type would come back
  // as -2 and fail.
  EXPECT(JVariant::Char(0xFFFE).get(&c));
  EXPECT_EQ(c, 0xFFFE);
  jboolean z = 0;
  EXPECT(JVariant::Boolean(1).get(&z));
  EXPECT_EQ(z, 1);
  jdouble d = 0;
  EXPECT_FALSE(JVariant::Float(1.5f).get(&d));
  jfloat f = 0;
  EXPECT(JVariant::Float(1.5f).get(&f));
  EXPECT_EQ(f, 1.5f);

  // A null object is still of object type, so get succeeds and yields null. Success alone
  // therefore does not prove that there is an object; has_non_null_object does.
  EXPECT(JVariant::Null().get(&o));
  EXPECT(o == nullptr);
  EXPECT_FALSE(JVariant::Null().has_non_null_object());
  EXPECT_FALSE(JVariant::Int(1).has_non_null_object());
  EXPECT(JVariant::BorrowedRef(reinterpret_cast<jobject>(0x10)).has_non_null_object());
}

TEST_CASE("Copies of a JVariant make their own references, except borrowed ones (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  JniLocalRef object = NewJavaObject();
  // A REQUIRE, because every count below is this base plus what the variants add.
  REQUIRE(Roots(object.get()) == std::pair(0, 1));

  for (Kind kind : {Kind::Local, Kind::Global}) {
    CAPTURE(static_cast<int>(kind));
    // The roots while `n` variants hold the object, beside the test's own local reference.
    auto held = [kind](int n) {
      // With two variants, the local kind gives (0, 3), the test's reference and two more, and the
      // global kind gives (2, 1).
      return kind == Kind::Local ? std::pair(0, 1 + n) : std::pair(n, 1);
    };
    JVariant original = JVariant::NewRef(kind, object.get());
    EXPECT(Roots(object.get()) == held(1));
    {
      // `copy` and `assigned` both end with this block, so the count must fall from held(3)
      // straight back to held(1).
      JVariant copy(original);
      EXPECT(copy.reference_kind() == kind);
      // Raw references are compared here: two references to one object are different handles.
      // Whether they name the same object takes IsSameObject, as used after the block.
      EXPECT(ReferenceOf(copy) != ReferenceOf(original));
      EXPECT(Roots(object.get()) == held(2));
      JVariant assigned;
      assigned = copy;
      EXPECT(Roots(object.get()) == held(3));
    }
    EXPECT(Roots(object.get()) == held(1));
    EXPECT(jni()->IsSameObject(ReferenceOf(original), object.get()));
  }
  EXPECT(Roots(object.get()) == std::pair(0, 1));

  JVariant borrowed = JVariant::BorrowedRef(object.get());
  {
    // This copy carries the very same handle. If its destructor deleted it, the test's own local
    // reference would be gone, which the checks below would show.
    JVariant copy(borrowed);
    EXPECT(copy.reference_kind() == Kind::Borrowed);
    EXPECT(ReferenceOf(copy) == object.get());
  }
  borrowed.ReleaseRef();
  EXPECT(borrowed.type() == JType::Void);
  EXPECT(Roots(object.get()) == std::pair(0, 1));
  EXPECT(jni()->GetObjectRefType(object.get()) == JNILocalRefType);
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("ReleaseRef deletes what the variant owns and nothing it borrows (JVM)") {
  JNIEnv* env = DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  JniLocalRef object = NewJavaObject();
  // This reference is alive through the whole table, so it adds one global root to the counts of
  // each row.
  jobject borrowed_global = env->NewGlobalRef(object.get());
  const struct {
    const char* name;
    // A function and not a ready reference, so that each one is made when its own case runs. Made
    // up front, they would all be counted in every row.
    std::function<jobject()> make;  // a reference the variant attaches
    Kind kind;
    // For "local", {1, 2} is the borrowed global, then the test's local and the attached one. For
    // "weak global" it stays {1, 1}, since a weak reference is no root.
    std::pair<int, int> held;      // roots while the variant holds it
    std::pair<int, int> released;  // roots after ReleaseRef
  } kCases[] = {
      {"local", [&] { return env->NewLocalRef(object.get()); }, Kind::Local, {1, 2}, {1, 1}},
      {"global", [&] { return env->NewGlobalRef(object.get()); }, Kind::Global, {2, 1}, {1, 1}},
      {"weak global",
       [&] { return env->NewWeakGlobalRef(object.get()); },
       Kind::WeakGlobal,
       {1, 1},
       {1, 1}},
      {"borrowed local", [&] { return object.get(); }, Kind::Borrowed, {1, 1}, {1, 1}},
      {"borrowed global", [&] { return borrowed_global; }, Kind::Borrowed, {1, 1}, {1, 1}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.name);
    JVariant v = JVariant::AttachRef(c.kind, c.make());
    EXPECT(v.has_non_null_object());
    EXPECT(Roots(object.get()) == c.held);
    v.ReleaseRef();
    EXPECT(v.type() == JType::Void);
    EXPECT_FALSE(v.has_non_null_object());
    EXPECT(Roots(object.get()) == c.released);
  }
  // Non-objects and null objects have nothing to delete.
  JVariant number = JVariant::Int(5);
  // Only the type changes here; there is no reference for a JNI delete call.
  number.ReleaseRef();
  EXPECT(number.type() == JType::Void);
  JVariant null_object = JVariant::Null();
  null_object.ReleaseRef();
  EXPECT(null_object.type() == JType::Void);

  // Both borrowed cases have ended, yet the reference is still valid, so the test deletes it
  // itself and the count returns to the base.
  EXPECT(env->GetObjectRefType(borrowed_global) == JNIGlobalRefType);
  env->DeleteGlobalRef(borrowed_global);
  EXPECT(Roots(object.get()) == std::pair(0, 1));
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("change_ref_type moves the value to a new kind of reference (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  JniLocalRef object = NewJavaObject();

  JVariant v = JVariant::NewRef(Kind::Local, object.get());
  // From (0, 2) to (1, 1): the global reference is made and the variant's local one deleted,
  // leaving the test's local.
  v.change_ref_type(Kind::Global);
  EXPECT(v.reference_kind() == Kind::Global);
  EXPECT(Roots(object.get()) == std::pair(1, 1));
  EXPECT(jni()->GetObjectRefType(ReferenceOf(v)) == JNIGlobalRefType);
  v.change_ref_type(Kind::Global);  // the same kind: nothing
  EXPECT(Roots(object.get()) == std::pair(1, 1));
  // The global root disappears and nothing replaces it in the counts, so the reference type is
  // what proves that a weak reference exists. The test's local reference keeps the object alive
  // meanwhile.
  v.change_ref_type(Kind::WeakGlobal);
  EXPECT(Roots(object.get()) == std::pair(0, 1));
  EXPECT(jni()->GetObjectRefType(ReferenceOf(v)) == JNIWeakGlobalRefType);
  v.change_ref_type(Kind::Local);
  EXPECT(Roots(object.get()) == std::pair(0, 2));
  v.ReleaseRef();

  // A borrowed reference stays alive; the variant owns the new one.
  JVariant borrowed = JVariant::BorrowedRef(object.get());
  // The count goes from (0, 1) to (1, 1): the borrowed local is not deleted, because it was not
  // the variant's.
  borrowed.change_ref_type(Kind::Global);
  EXPECT(borrowed.reference_kind() == Kind::Global);
  EXPECT(Roots(object.get()) == std::pair(1, 1));
  EXPECT(jni()->GetObjectRefType(object.get()) == JNILocalRefType);
  borrowed.ReleaseRef();
  EXPECT(Roots(object.get()) == std::pair(0, 1));

  JVariant null_object = JVariant::Null();
  null_object.change_ref_type(Kind::Global);
  EXPECT(null_object.reference_kind() == Kind::Global);
  EXPECT_FALSE(null_object.has_non_null_object());

  JVariant number = JVariant::Int(3);
  // A primitive ignores the call altogether, so its kind stays at the default, Local.
  number.change_ref_type(Kind::Global);
  EXPECT(number.type() == JType::Int);
  EXPECT(number.reference_kind() == Kind::Local);

  // No reference is made for a borrowed kind.
  JVariant unmade = JVariant::NewRef(Kind::Borrowed, object.get());
  // The variant becomes an object all the same, but a null one: it does not quietly borrow the
  // reference it was given.
  EXPECT(unmade.type() == JType::Object);
  EXPECT(unmade.reference_kind() == Kind::Borrowed);
  EXPECT_FALSE(unmade.has_non_null_object());
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

TEST_CASE("A moved JVariant hands over its reference; assignment releases the old (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  testing::JvmOutputCapture jvm_output;
  JniLocalRef first = NewJavaObject();
  JniLocalRef second = NewJavaObject();

  JVariant source = JVariant::NewRef(Kind::Global, first.get());
  // The count stays at (1, 1) because the handle itself moves. The source becomes void, so its
  // destructor has nothing to delete.
  JVariant moved(std::move(source));
  EXPECT(source.type() == JType::Void);  // NOLINT(bugprone-use-after-move)
  EXPECT(moved.has_non_null_object());
  EXPECT(Roots(first.get()) == std::pair(1, 1));

  JVariant target = JVariant::NewRef(Kind::Global, second.get());
  // The target's global reference to `second` must be deleted at this assignment, or it would
  // leak: hence (0, 1) for `second` at once.
  target = std::move(moved);
  EXPECT(Roots(second.get()) == std::pair(0, 1));
  EXPECT(Roots(first.get()) == std::pair(1, 1));
  EXPECT(jni()->IsSameObject(ReferenceOf(target), first.get()));

  // Re-pointing a variant at the object it holds keeps the object alive.
  target.assign_new_ref(Kind::Local, ReferenceOf(target));
  EXPECT(Roots(first.get()) == std::pair(0, 2));
  // Attaching null still releases the held local reference and leaves a null object, not a void
  // variant.
  target.attach_ref(Kind::Global, nullptr);
  EXPECT(Roots(first.get()) == std::pair(0, 1));
  EXPECT_EQ(target.ToString(false), "null");
  EXPECT_EQ(jvm_output.FinishJniWarnings(), "");
}

}  // namespace
}  // namespace zuraradi::zuvo
