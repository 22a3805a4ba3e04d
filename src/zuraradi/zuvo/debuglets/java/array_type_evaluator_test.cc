/*
 * Runs ArrayTypeEvaluator against real Java arrays in a JVM and checks both the members it lists
 * and the JNI calls it makes. The first two tests build arrays, pass them through PrintArray and
 * compare the members' text with expected strings. The third installs a CountingJniTable, whose
 * forwarders log the table offset of calls made on the test's thread and then call the saved
 * table, so the exact call sequence can be compared. The forwarders are static functions without
 * an object, so they reach the log and the saved table through namespace-level pointers, which is
 * why one counting table may exist at a time.
 */
#include "zuraradi/zuvo/debuglets/java/array_type_evaluator.h"

#include <jni.h>
#include <jvmti.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/members_testing.h"

namespace zuraradi::zuvo {
namespace {

// Every function of the JNI table: F for a fixed parameter list, V for a variadic one (forwarded
// to its va_list form, named with a "V" after it).
#define ZUVO_TEST_JNI_FUNCTIONS(F, V) \
    F(GetVersion) F(DefineClass) F(FindClass) F(FromReflectedMethod) F(FromReflectedField) \
    F(ToReflectedMethod) F(GetSuperclass) F(IsAssignableFrom) F(ToReflectedField) F(Throw) \
    F(ThrowNew) F(ExceptionOccurred) F(ExceptionDescribe) F(ExceptionClear) F(FatalError) \
    F(PushLocalFrame) F(PopLocalFrame) F(NewGlobalRef) F(DeleteGlobalRef) F(DeleteLocalRef) \
    F(IsSameObject) F(NewLocalRef) F(EnsureLocalCapacity) F(AllocObject) V(NewObject) F(NewObjectV) \
    F(NewObjectA) F(GetObjectClass) F(IsInstanceOf) F(GetMethodID) V(CallObjectMethod) \
    F(CallObjectMethodV) F(CallObjectMethodA) V(CallBooleanMethod) F(CallBooleanMethodV) \
    F(CallBooleanMethodA) V(CallByteMethod) F(CallByteMethodV) F(CallByteMethodA) V(CallCharMethod) \
    F(CallCharMethodV) F(CallCharMethodA) V(CallShortMethod) F(CallShortMethodV) F(CallShortMethodA) \
    V(CallIntMethod) F(CallIntMethodV) F(CallIntMethodA) V(CallLongMethod) F(CallLongMethodV) \
    F(CallLongMethodA) V(CallFloatMethod) F(CallFloatMethodV) F(CallFloatMethodA) V(CallDoubleMethod) \
    F(CallDoubleMethodV) F(CallDoubleMethodA) V(CallVoidMethod) F(CallVoidMethodV) F(CallVoidMethodA) \
    V(CallNonvirtualObjectMethod) F(CallNonvirtualObjectMethodV) F(CallNonvirtualObjectMethodA) \
    V(CallNonvirtualBooleanMethod) F(CallNonvirtualBooleanMethodV) F(CallNonvirtualBooleanMethodA) \
    V(CallNonvirtualByteMethod) F(CallNonvirtualByteMethodV) F(CallNonvirtualByteMethodA) \
    V(CallNonvirtualCharMethod) F(CallNonvirtualCharMethodV) F(CallNonvirtualCharMethodA) \
    V(CallNonvirtualShortMethod) F(CallNonvirtualShortMethodV) F(CallNonvirtualShortMethodA) \
    V(CallNonvirtualIntMethod) F(CallNonvirtualIntMethodV) F(CallNonvirtualIntMethodA) \
    V(CallNonvirtualLongMethod) F(CallNonvirtualLongMethodV) F(CallNonvirtualLongMethodA) \
    V(CallNonvirtualFloatMethod) F(CallNonvirtualFloatMethodV) F(CallNonvirtualFloatMethodA) \
    V(CallNonvirtualDoubleMethod) F(CallNonvirtualDoubleMethodV) F(CallNonvirtualDoubleMethodA) \
    V(CallNonvirtualVoidMethod) F(CallNonvirtualVoidMethodV) F(CallNonvirtualVoidMethodA) \
    F(GetFieldID) F(GetObjectField) F(GetBooleanField) F(GetByteField) F(GetCharField) \
    F(GetShortField) F(GetIntField) F(GetLongField) F(GetFloatField) F(GetDoubleField) \
    F(SetObjectField) F(SetBooleanField) F(SetByteField) F(SetCharField) F(SetShortField) \
    F(SetIntField) F(SetLongField) F(SetFloatField) F(SetDoubleField) F(GetStaticMethodID) \
    V(CallStaticObjectMethod) F(CallStaticObjectMethodV) F(CallStaticObjectMethodA) \
    V(CallStaticBooleanMethod) F(CallStaticBooleanMethodV) F(CallStaticBooleanMethodA) \
    V(CallStaticByteMethod) F(CallStaticByteMethodV) F(CallStaticByteMethodA) V(CallStaticCharMethod) \
    F(CallStaticCharMethodV) F(CallStaticCharMethodA) V(CallStaticShortMethod) \
    F(CallStaticShortMethodV) F(CallStaticShortMethodA) V(CallStaticIntMethod) \
    F(CallStaticIntMethodV) F(CallStaticIntMethodA) V(CallStaticLongMethod) F(CallStaticLongMethodV) \
    F(CallStaticLongMethodA) V(CallStaticFloatMethod) F(CallStaticFloatMethodV) \
    F(CallStaticFloatMethodA) V(CallStaticDoubleMethod) F(CallStaticDoubleMethodV) \
    F(CallStaticDoubleMethodA) V(CallStaticVoidMethod) F(CallStaticVoidMethodV) \
    F(CallStaticVoidMethodA) F(GetStaticFieldID) F(GetStaticObjectField) F(GetStaticBooleanField) \
    F(GetStaticByteField) F(GetStaticCharField) F(GetStaticShortField) F(GetStaticIntField) \
    F(GetStaticLongField) F(GetStaticFloatField) F(GetStaticDoubleField) F(SetStaticObjectField) \
    F(SetStaticBooleanField) F(SetStaticByteField) F(SetStaticCharField) F(SetStaticShortField) \
    F(SetStaticIntField) F(SetStaticLongField) F(SetStaticFloatField) F(SetStaticDoubleField) \
    F(NewString) F(GetStringLength) F(GetStringChars) F(ReleaseStringChars) F(NewStringUTF) \
    F(GetStringUTFLength) F(GetStringUTFChars) F(ReleaseStringUTFChars) F(GetArrayLength) \
    F(NewObjectArray) F(GetObjectArrayElement) F(SetObjectArrayElement) F(NewBooleanArray) \
    F(NewByteArray) F(NewCharArray) F(NewShortArray) F(NewIntArray) F(NewLongArray) F(NewFloatArray) \
    F(NewDoubleArray) F(GetBooleanArrayElements) F(GetByteArrayElements) F(GetCharArrayElements) \
    F(GetShortArrayElements) F(GetIntArrayElements) F(GetLongArrayElements) F(GetFloatArrayElements) \
    F(GetDoubleArrayElements) F(ReleaseBooleanArrayElements) F(ReleaseByteArrayElements) \
    F(ReleaseCharArrayElements) F(ReleaseShortArrayElements) F(ReleaseIntArrayElements) \
    F(ReleaseLongArrayElements) F(ReleaseFloatArrayElements) F(ReleaseDoubleArrayElements) \
    F(GetBooleanArrayRegion) F(GetByteArrayRegion) F(GetCharArrayRegion) F(GetShortArrayRegion) \
    F(GetIntArrayRegion) F(GetLongArrayRegion) F(GetFloatArrayRegion) F(GetDoubleArrayRegion) \
    F(SetBooleanArrayRegion) F(SetByteArrayRegion) F(SetCharArrayRegion) F(SetShortArrayRegion) \
    F(SetIntArrayRegion) F(SetLongArrayRegion) F(SetFloatArrayRegion) F(SetDoubleArrayRegion) \
    F(RegisterNatives) F(UnregisterNatives) F(MonitorEnter) F(MonitorExit) F(GetJavaVM) \
    F(GetStringRegion) F(GetStringUTFRegion) F(GetPrimitiveArrayCritical) \
    F(ReleasePrimitiveArrayCritical) F(GetStringCritical) F(ReleaseStringCritical) \
    F(NewWeakGlobalRef) F(DeleteWeakGlobalRef) F(ExceptionCheck) F(NewDirectByteBuffer) \
    F(GetDirectBufferAddress) F(GetDirectBufferCapacity) F(GetObjectRefType) F(GetModule)

// The calls that one thread makes through the JNI table while a CountingJniTable is installed.
struct JniCallLog {
  // The installed table serves every thread of the JVM, so calls from other threads are told apart
  // by this id and left out.
  pthread_t thread;
  std::vector<size_t> offsets;  // the functions' offsets in the table, in call order
};

// Null while nothing is being recorded. Forwarders can run on any JVM thread, so the pointer is
// atomic; the log behind it needs no lock because only the thread it names appends to it.
std::atomic<JniCallLog*> active_jni_call_log{nullptr};
// The table in force before the counting one, which every forwarder calls.
const JNINativeInterface_* forwarded_jni_functions = nullptr;

void NoteJniCall(size_t offset) {
  JniCallLog* log = active_jni_call_log.load();
  if (log != nullptr && pthread_equal(log->thread, pthread_self())) log->offsets.push_back(offset);
}

template <typename Fn>
Fn ForwardedJniFunction(size_t offset) {
  // The saved table is used and not env's own, whose slot holds the forwarder itself: calling that
  // would recurse without end.
  return *reinterpret_cast<const Fn*>(reinterpret_cast<const char*>(forwarded_jni_functions) +
                                      offset);
}

// Declared without a body, so a slot whose type does not fit the specialization below stops the
// build.
template <size_t Offset, typename Fn>
struct JniForwarder;

// The offset is a template argument so that each slot gets a function of its own. NewGlobalRef and
// NewLocalRef have the same signature, and a forwarder keyed on the type alone could not tell
// which was called.
template <size_t Offset, typename R, typename... Args>
struct JniForwarder<Offset, R(JNICALL*)(JNIEnv*, Args...)> {
  static R JNICALL Call(JNIEnv* env, Args... args) {
    NoteJniCall(Offset);
    return ForwardedJniFunction<R(JNICALL*)(JNIEnv*, Args...)>(Offset)(env, args...);
  }
};

// A variadic function cannot hand its `...` to another one, so these forwarders pack the arguments
// into a va_list and call the sibling at VaListOffset; CallIntMethod, for example, forwards to
// CallIntMethodV.
template <size_t Offset, size_t VaListOffset, typename Fn>
struct JniVariadicForwarder;

// (target, method, ...)
template <size_t Offset, size_t VaListOffset, typename R, typename Target>
struct JniVariadicForwarder<Offset, VaListOffset, R(JNICALL*)(JNIEnv*, Target, jmethodID, ...)> {
  static R JNICALL Call(JNIEnv* env, Target target, jmethodID method, ...) {
    // The log gets the variadic function's offset, not that of the va_list function that does the
    // work. The latter is fetched from the saved table, so one call leaves one entry.
    NoteJniCall(Offset);
    auto fn = ForwardedJniFunction<R(JNICALL*)(JNIEnv*, Target, jmethodID, va_list)>(VaListOffset);
    va_list list;
    va_start(list, method);
    // va_end has to come after the forwarded call and before the return, so the result is kept in
    // a variable; void has none to keep and takes its own branch.
    if constexpr (std::is_void_v<R>) {
      fn(env, target, method, list);
      va_end(list);
    } else {
      R result = fn(env, target, method, list);
      va_end(list);
      return result;
    }
  }
};

// (object, class, method, ...)
template <size_t Offset, size_t VaListOffset, typename R>
struct JniVariadicForwarder<Offset, VaListOffset,
                            R(JNICALL*)(JNIEnv*, jobject, jclass, jmethodID, ...)> {
  // The CallNonvirtual functions carry a class between the object and the method, which the
  // pattern above cannot match.
  static R JNICALL Call(JNIEnv* env, jobject object, jclass cls, jmethodID method, ...) {
    NoteJniCall(Offset);
    auto fn = ForwardedJniFunction<R(JNICALL*)(JNIEnv*, jobject, jclass, jmethodID, va_list)>(
        VaListOffset);
    va_list list;
    va_start(list, method);
    if constexpr (std::is_void_v<R>) {
      fn(env, object, cls, method, list);
      va_end(list);
    } else {
      R result = fn(env, object, cls, method, list);
      va_end(list);
      return result;
    }
  }
};

// The mode of the last ReleasePrimitiveArrayCritical made on a counting table's thread.
std::atomic<jint> last_critical_release_mode{-1};

// Stands in for the generated forwarder in this one slot: it saves the mode under the same thread
// test as NoteJniCall, then calls that forwarder, which logs the offset.
void JNICALL NotingReleasePrimitiveArrayCritical(JNIEnv* env, jarray array, void* elements,
                                                 jint mode) {
  JniCallLog* log = active_jni_call_log.load();
  if (log != nullptr && pthread_equal(log->thread, pthread_self())) {
    last_critical_release_mode = mode;
  }
  JniForwarder<offsetof(JNINativeInterface_, ReleasePrimitiveArrayCritical),
               decltype(JNINativeInterface_::ReleasePrimitiveArrayCritical)>::Call(env, array,
                                                                                    elements, mode);
}

// Installs, through JVMTI's SetJNIFunctionTable, a JNI table whose every function notes its call
// when made on the constructing thread and then forwards to the table that was in force. The
// JVM's own table comes back at destruction. One at a time.
class CountingJniTable {
 public:
  CountingJniTable() {
    log_.thread = pthread_self();
    // JVMTI hands out an allocated copy of the table, which is copied into saved_ and then given
    // back with Deallocate.
    jniNativeInterface* current = nullptr;
    REQUIRE_EQ(jvmti()->GetJNIFunctionTable(&current), JVMTI_ERROR_NONE);
    saved_ = *current;
    jvmti()->Deallocate(reinterpret_cast<unsigned char*>(current));
    // Set before the new table is installed, because any thread may enter a forwarder from that
    // moment and would find a null table.
    forwarded_jni_functions = &saved_;
    // Starting from a full copy keeps the slots the macro list does not name, such as the reserved
    // ones, as they were.
    table_ = saved_;
#define ZUVO_TEST_FORWARD_FIXED(name)                                                  \
  table_.name = &JniForwarder<offsetof(JNINativeInterface_, name),                     \
                              decltype(JNINativeInterface_::name)>::Call;
#define ZUVO_TEST_FORWARD_VARIADIC(name)                                               \
  table_.name = &JniVariadicForwarder<offsetof(JNINativeInterface_, name),             \
                                      offsetof(JNINativeInterface_, name##V),          \
                                      decltype(JNINativeInterface_::name)>::Call;
    // Each F or V entry of the list expands to one assignment. The ReleasePrimitiveArrayCritical
    // slot is overwritten just after, so that line has to stay below.
    ZUVO_TEST_JNI_FUNCTIONS(ZUVO_TEST_FORWARD_FIXED, ZUVO_TEST_FORWARD_VARIADIC)
#undef ZUVO_TEST_FORWARD_FIXED
#undef ZUVO_TEST_FORWARD_VARIADIC
    table_.ReleasePrimitiveArrayCritical = &NotingReleasePrimitiveArrayCritical;
    REQUIRE_EQ(jvmti()->SetJNIFunctionTable(&table_), JVMTI_ERROR_NONE);
    active_jni_call_log = &log_;
  }
  ~CountingJniTable() {
    active_jni_call_log = nullptr;
    jvmti()->SetJNIFunctionTable(&saved_);
  }
  CountingJniTable(const CountingJniTable&) = delete;
  CountingJniTable& operator=(const CountingJniTable&) = delete;

  // The calls noted so far, as offsets in the table.
  std::vector<size_t> Take() {
    // Recording is off while the list is copied and emptied, then on again, so a second Take
    // returns just the calls made after the first.
    active_jni_call_log = nullptr;
    std::vector<size_t> offsets = log_.offsets;
    log_.offsets.clear();
    active_jni_call_log = &log_;
    return offsets;
  }

 private:
  JniCallLog log_;
  JNINativeInterface_ saved_;
  JNINativeInterface_ table_;
};


// The record of `array`'s class, from `reader`.
const ClassMetadataReader::Entry& ArrayMetadata(JvmClassMetadataReader* reader, jobject array) {
  JniLocalRef cls = GetObjectClass(array);
  return reader->GetClassMetadata(static_cast<jclass>(cls.get()));
}

JniLocalRef IntArray(jsize length) {
  JniLocalRef array(jni()->NewIntArray(length));
  REQUIRE(array != nullptr);
  std::vector<jint> values(static_cast<size_t>(length));
  // Element i holds i * 3, so element 5 is 15: a member showing its index in place of its value,
  // or a neighbour's value, would not match.
  for (jsize i = 0; i < length; ++i) values[static_cast<size_t>(i)] = i * 3;
  jni()->SetIntArrayRegion(static_cast<jintArray>(array.get()), 0, length, values.data());
  return array;
}

// An Object[] whose element i is the string "s<i>".
JniLocalRef StringsInObjectArray(jsize length) {
  // The declared element type is Object although each element is a String, so the expected text
  // carries no type mark; the String[] case further down expects one.
  JniLocalRef object_class(jni()->FindClass("java/lang/Object"));
  JniLocalRef array(
      jni()->NewObjectArray(length, static_cast<jclass>(object_class.get()), nullptr));
  REQUIRE(array != nullptr);
  for (jsize i = 0; i < length; ++i) {
    JniLocalRef text = JniToJavaString("s" + std::to_string(i));
    jni()->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), i, text.get());
  }
  return array;
}

std::vector<NamedJVariant> PrintArray(TypeEvaluator* printer, JvmClassMetadataReader* reader,
                                 jobject array, bool is_watch_expression) {
  // The list starts with a leftover entry, so an evaluator that appended to the list without
  // replacing its contents would fail the comparisons in the tests.
  std::vector<NamedJVariant> members = {NamedJVariant{"stale", JVariant::Int(1), {}, {}}};
  printer->Evaluate(nullptr, ArrayMetadata(reader, array), array, is_watch_expression, &members);
  return members;
}

TEST_CASE("Arrays show their length and first elements, then a note when elements were left out (JVM)") {
  testing::ScopedLocalFrame frame(512);
  JvmClassMetadataReader reader;
  ArrayTypeEvaluator<jint> ints;
  ArrayTypeEvaluator<jobject> objects;
  // The count travels as a parameter: the text keeps the `$0` placeholder, and the described
  // member ends in a bar and the number, as in `|100`. Only the local note suggests an expression,
  // since a watch expression already is one.
  const std::string local_note =
      "=<void> note: Only first $0 items were captured. Use in an expression to see more items.|";
  const std::string watch_note = "=<void> note: Only first $0 items were captured.|";
  struct Case {
    bool objects;
    jsize length;
    bool is_watch_expression;
    int shown;
    std::string note;  // empty: none
  };
  // The rows sit on both sides of the limits. Outside a watch expression, 100 ints fit and 150 are
  // cut to 100, while 10 objects fit and 11 are cut to 10. In a watch expression, 150 ints and 11
  // objects appear whole, and 201 ints or 250 objects are cut to 200.
  const Case cases[] = {
      {false, 150, false, 100, local_note + "100"},
      {false, 150, true, 150, ""},
      {false, 100, false, 100, ""},
      {false, 201, true, 200, watch_note + "200"},
      {false, 1, false, 1, ""},
      {true, 10, false, 10, ""},
      {true, 11, false, 10, local_note + "10"},
      {true, 11, true, 11, ""},
      {true, 250, true, 200, watch_note + "200"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.objects);
    CAPTURE(c.length);
    CAPTURE(c.is_watch_expression);
    testing::ScopedLocalFrame case_frame;
    JniLocalRef array = c.objects ? StringsInObjectArray(c.length) : IntArray(c.length);
    std::vector<NamedJVariant> members =
        PrintArray(c.objects ? static_cast<TypeEvaluator*>(&objects) : &ints, &reader, array.get(),
              c.is_watch_expression);
    // The expected list is the length, the shown elements and the note, if any. For the first row
    // that is 1 + 100 + 1 = 102 entries, with "[2]=<int>6" as the fourth.
    std::vector<std::string> expected = {"length=<int>" + std::to_string(c.length)};
    for (int i = 0; i < c.shown; ++i) {
      expected.push_back("[" + std::to_string(i) + "]=" +
                         (c.objects ? "\"s" + std::to_string(i) + "\""
                                    : "<int>" + std::to_string(i * 3)));
    }
    if (!c.note.empty()) expected.push_back(c.note);
    std::vector<std::string> got;
    for (const NamedJVariant& member : members) got.push_back(testing::DescribeMember(member));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT(got == expected);
  }
}

TEST_CASE("Each element type shows its own kind; an empty array only its length (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JNIEnv* env = jni();
  struct Case {
    std::unique_ptr<TypeEvaluator> printer;
    const char* name;
    JniLocalRef array;
    JniLocalRef empty;
    const char* members;
  };
  // The values would expose narrowing or a wrong sign: 0xffff must print as 65535 and not -1, 300
  // does not fit a byte, 70000 does not fit a short and 5000000000 does not fit 32 bits.
  const jboolean booleans[] = {JNI_TRUE, JNI_FALSE};
  const jbyte bytes[] = {-1, 7};
  const jchar chars[] = {'a', 0xffff};
  const jshort shorts[] = {-300, 300};
  const jint ints[] = {-70000, 70000};
  const jlong longs[] = {-5000000000LL, 5000000000LL};
  const jfloat floats[] = {1.5f, -0.25f};
  const jdouble doubles[] = {0.1, -2.0};
  std::vector<Case> cases;
// `type` is the JNI element type and `Type` the part used in function names: jint and Int give
// NewIntArray, SetIntArrayRegion and jintArray. The braces give each use its own `array`, which is
// moved into the row.
#define ZUVO_TEST_ARRAY_CASE(type, Type, values, text)                                         \
  {                                                                                            \
    JniLocalRef array(env->New##Type##Array(2));                                               \
    env->Set##Type##ArrayRegion(static_cast<type##Array>(array.get()), 0, 2, values);          \
    cases.push_back(Case{std::make_unique<ArrayTypeEvaluator<type>>(),                        \
                         "ArrayTypeEvaluator<" #type ">", std::move(array),                   \
                         JniLocalRef(env->New##Type##Array(0)), text});                        \
  }
  ZUVO_TEST_ARRAY_CASE(jboolean, Boolean, booleans, "[0]=<boolean>true,[1]=<boolean>false")
  ZUVO_TEST_ARRAY_CASE(jbyte, Byte, bytes, "[0]=<byte>-1,[1]=<byte>7")
  ZUVO_TEST_ARRAY_CASE(jchar, Char, chars, "[0]=<char>97,[1]=<char>65535")
  ZUVO_TEST_ARRAY_CASE(jshort, Short, shorts, "[0]=<short>-300,[1]=<short>300")
  ZUVO_TEST_ARRAY_CASE(jint, Int, ints, "[0]=<int>-70000,[1]=<int>70000")
  ZUVO_TEST_ARRAY_CASE(jlong, Long, longs, "[0]=<long>-5000000000,[1]=<long>5000000000")
  ZUVO_TEST_ARRAY_CASE(jfloat, Float, floats, "[0]=<float>1.5,[1]=<float>-0.25")
  ZUVO_TEST_ARRAY_CASE(jdouble, Double, doubles, "[0]=<double>0.1,[1]=<double>-2")
#undef ZUVO_TEST_ARRAY_CASE
  {
    JniLocalRef string_class(env->FindClass("java/lang/String"));
    // NewObjectArray fills both elements with null; just element 0 is set below, so element 1
    // tests how a null is shown.
    JniLocalRef array(env->NewObjectArray(2, static_cast<jclass>(string_class.get()), nullptr));
    JniLocalRef text = JniToJavaString("a");
    env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), 0, text.get());
    // A String[]'s elements are marked String, the null one too.
    cases.push_back(Case{std::make_unique<ArrayTypeEvaluator<jobject>>(),
                         "ArrayTypeEvaluator<jobject>", std::move(array),
                         JniLocalRef(env->NewObjectArray(
                             0, static_cast<jclass>(string_class.get()), nullptr)),
                         "[0]=\"a\" String,[1]=null String"});
  }
  {
    JniLocalRef int_array_class(env->FindClass("[I"));
    JniLocalRef array(env->NewObjectArray(2, static_cast<jclass>(int_array_class.get()), nullptr));
    JniLocalRef row(env->NewIntArray(1));
    env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), 0, row.get());
    cases.push_back(Case{std::make_unique<ArrayTypeEvaluator<jobject>>(),
                         "ArrayTypeEvaluator<jobject>", std::move(array),
                         JniLocalRef(env->NewObjectArray(
                             0, static_cast<jclass>(int_array_class.get()), nullptr)),
                         "[0]=<[I> Array,[1]=null Array"});
  }

  for (Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    EXPECT_EQ(c.printer->GetEvaluatorName(), c.name);
    std::vector<NamedJVariant> members = PrintArray(c.printer.get(), &reader, c.array.get(), false);
    std::string got;
    for (size_t i = 1; i < members.size(); ++i) {
      got += (i > 1 ? "," : "") + testing::DescribeMember(members[i]);
    }
    // Guards the members[0] below; the loop above already copes with an empty list, as it starts
    // at 1 to skip the length.
    REQUIRE_FALSE(members.empty());
    EXPECT_EQ(testing::DescribeMember(members[0]), "length=<int>2");
    EXPECT_EQ(got, c.members);
    // The empty array is evaluated as a watch expression, unlike the full one; the text must be
    // the length alone, with no note and no leftover entry.
    EXPECT_EQ(testing::DescribeMembers(PrintArray(c.printer.get(), &reader, c.empty.get(), true)),
              "length=<int>0");
  }
}

TEST_CASE("A primitive array is read in one critical region with no JNI call inside it and "
          "released without a copy back (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JniLocalRef array = IntArray(150);
  // Fetched before counting begins, so that JNI calls made while looking up the class stay out of
  // the log.
  const ClassMetadataReader::Entry& metadata = ArrayMetadata(&reader, array.get());
  ArrayTypeEvaluator<jint> ints;
  std::vector<NamedJVariant> members;
  std::vector<size_t> calls;
  // -1 is none of the release modes (0, JNI_COMMIT and JNI_ABORT), so a value left from earlier or
  // a release never made cannot pass for JNI_ABORT.
  last_critical_release_mode = -1;
  {
    CountingJniTable counting;
    ints.Evaluate(nullptr, metadata, array.get(), false, &members);
    // Taken inside the block because the log goes away with `counting`; the checks below then run
    // with the saved table back in force.
    calls = counting.Take();
  }
  // Nothing was written: the elements are released without copying them back.
  EXPECT_EQ(last_critical_release_mode.load(), JNI_ABORT);
  EXPECT_EQ(members.size(), 102u);
  // JNI forbids other JNI calls between getting and releasing a critical array, so the two must be
  // adjacent. The length is therefore read first, and a call per element would make the list
  // longer.
  const std::vector<size_t> expected = {
      offsetof(JNINativeInterface_, GetArrayLength),
      offsetof(JNINativeInterface_, GetPrimitiveArrayCritical),
      offsetof(JNINativeInterface_, ReleasePrimitiveArrayCritical),
  };
  std::string offsets;
  for (size_t offset : calls) offsets += std::to_string(offset) + " ";
  CAPTURE(offsets);
  EXPECT(calls == expected);
  // The counting table is really in force while it lives.
  {
    CountingJniTable counting;
    // One call of a known kind, made on the logging thread, must leave exactly one entry. Take
    // runs while `copy` is still alive, so whatever its destructor calls is not in the list.
    JniLocalRef copy(jni()->NewLocalRef(array.get()));
    EXPECT(counting.Take() == std::vector<size_t>{offsetof(JNINativeInterface_, NewLocalRef)});
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
