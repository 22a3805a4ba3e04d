/*
 * Turns flat arrays of GC record longs into Java event and history objects. The longs come from an
 * export function of the JVM if it has one, else from the agent's own GcHistory while that is
 * recording. Both ways meet in GcInfoToStatObjects, which walks the records and has
 * CreateStatObject build one event at a time; VmArrayToGcInfo first deals with the history block
 * in front of a full details array. The format, 1 or 2, fixes header length, constructor signature
 * and argument positions, so it must stay with its array all the way.
 */
#include "vurevured/java/agent/gc_exporter.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/java/jni_helper.h"
#include "util/java/scoped_local_ref.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/gc_history.h"

namespace vurevured_java_agent {

namespace {

using util::java::JniHelper;
using util::java::ScopedLocalRef;

constexpr char kGcInternalError[] = "java/lang/InternalError";
constexpr char kGcHistoryClass[] =
    "com/vornel/monitoring/runtime/management/GarbageCollectionHistory";
constexpr char kGcEventClass[] =
    "com/vornel/monitoring/runtime/management/DetailedGarbageCollectionEvent";
// The longs before the two arrays must match the argument table of the format, 10 here and 12 for
// format 2, because NewObjectA reads its arguments as the signature says.
constexpr char kGcEventSignature1[] = "(JJJJJJJJJJ[J[J)V";
constexpr char kGcEventSignature2[] = "(JJJJJJJJJJJJ[J[J)V";
// As the first long of a record this ends the list, even if the array goes on.
constexpr jlong kGcEndOfRecords = -2000;
// A record with 0 at this position is passed over without an event.
constexpr jsize kGcSkipMarkLong = 1;
// Position of the pair count, which sets the record's length.
constexpr jsize kGcPairCountLong = 9;
constexpr int32_t kGcNoFormat = 0;

// The record longs passed to the event constructor, in argument order, before the two arrays.
constexpr std::array<jsize, 10> kGcFormat1Arguments = {0, 1, 6, 7, 3, 4, 5, 8, 9, 2};
// Format 2 adds the longs 10 and 11 after 6 and 7; the other arguments come from the same
// positions in the same order as in format 1.
constexpr std::array<jsize, 12> kGcFormat2Arguments = {0, 1, 6, 7, 10, 11, 3, 4, 5, 8, 9, 2};
// The history block longs passed to the history constructor, in argument order.
constexpr std::array<jsize, 4> kGcHistoryArguments = {3, 0, 1, 2};

using FullDetailsFn = jlongArray (*)(JNIEnv*, jint);
using LastDetailsFn = jlongArray (*)(JNIEnv*);
using JfrDetailsFn = jobject (*)(JNIEnv*);

// A JVM function kept once found, with the format its name gives. The format is stored before
// the pointer, so a reader that sees the pointer sees its format.
template <typename Fn>
struct GcJvmFunction {
  std::atomic<Fn> fn{nullptr};
  std::atomic<int32_t> format{kGcNoFormat};

  // Looks `format2_name`, then `format1_name` (may be null), up while nothing was found.
  Fn Get(const char* format2_name, const char* format1_name, int32_t* found_format) {
    // Pairs with the release store below: a thread that sees the pointer also sees the format
    // stored before it.
    Fn found = fn.load(std::memory_order_acquire);
    if (found == nullptr) {
      // Format 2 is tried first, so it wins in a JVM that has both functions.
      int32_t kind = 2;
      found = AgentHelperFunctions::GetJvmFunction<Fn>(format2_name);
      if (found == nullptr && format1_name != nullptr) {
        kind = 1;
        found = AgentHelperFunctions::GetJvmFunction<Fn>(format1_name);
      }
      // A miss is not remembered, so the next call looks again.
      if (found == nullptr) return nullptr;
      format.store(kind, std::memory_order_relaxed);
      // Threads that race here looked up the same names and store the same values, so no lock is
      // needed.
      fn.store(found, std::memory_order_release);
    }
    *found_format = format.load(std::memory_order_relaxed);
    return found;
  }
};

GcJvmFunction<FullDetailsFn> full_details_fn;
GcJvmFunction<LastDetailsFn> last_details_fn;
std::atomic<JfrDetailsFn> jfr_details_fn{nullptr};

// Any format other than 2 counts as format 1, as it does where the signature and the arguments are
// chosen.
jsize GcHeaderLongs(int32_t format) {
  return format == 2 ? GcExporter::kFormat2HeaderLongs : GcExporter::kFormat1HeaderLongs;
}

enum class GcRecord { kBuilt, kSkipped, kEnd, kFailed };

// Reads the record at *index: builds its event into *out and moves *index past it. A record that
// ends the list, or would read outside the array, gives kEnd; a JNI failure gives kFailed (with
// the exception pending) and leaves *index.
GcRecord CreateStatObject(JniHelper* helper, jclass event_class, jmethodID constructor,
                          const jlong* longs, jsize length, jsize* index, int32_t format,
                          ScopedLocalRef<jobject>* out) {
  // Positions are added up in 64 bits, since a large pair count from the array could overflow a
  // jsize and slip past the range checks.
  const int64_t r = *index;
  const int64_t header = GcHeaderLongs(format);
  if (r >= length || longs[r] == kGcEndOfRecords) return GcRecord::kEnd;
  // The whole header must lie inside the array before the pair count is read from it.
  if (r + header > length) return GcRecord::kEnd;
  const int32_t pairs = static_cast<int32_t>(longs[r + kGcPairCountLong]);
  // A negative count would shrink the record and turn into a huge vector size below.
  if (pairs < 0) return GcRecord::kEnd;
  const int64_t occupied = header + 2 * int64_t{pairs};
  if (r + occupied > length) return GcRecord::kEnd;
  const jlong* record = longs + r;
  // The index still moves by the record's full length, header and pairs, so that the next record
  // is found.
  if (record[kGcSkipMarkLong] == 0) {
    *index = static_cast<jsize>(r + occupied);
    return GcRecord::kSkipped;
  }

  std::vector<jlong> first(static_cast<size_t>(pairs));
  std::vector<jlong> second(static_cast<size_t>(pairs));
  for (int32_t i = 0; i < pairs; ++i) {
    // The pairs are interleaved from long header - 1 on. With 2 pairs, `first` takes header - 1
    // and header + 1, `second` takes header and header + 2, and the next record starts at header +
    // 4.
    first[static_cast<size_t>(i)] = record[header - 1 + 2 * i];
    second[static_cast<size_t>(i)] = record[header + 2 * i];
  }
  ScopedLocalRef<jlongArray> a = helper->NewLongArray(pairs);
  // Checked after each step, because most JNI functions must not be called with an exception
  // pending.
  if (helper->failed()) return GcRecord::kFailed;
  helper->SetLongArrayRegion(a.get(), 0, pairs, first.data());
  if (helper->failed()) return GcRecord::kFailed;
  ScopedLocalRef<jlongArray> b = helper->NewLongArray(pairs);
  if (helper->failed()) return GcRecord::kFailed;
  helper->SetLongArrayRegion(b.get(), 0, pairs, second.data());
  if (helper->failed()) return GcRecord::kFailed;

  // Ends up with 12 values for format 1 and 14 for format 2, the two arrays last. As the number
  // varies, the constructor is called through the jvalue array form.
  std::vector<jvalue> args;
  auto add_longs = [&](const auto& positions) {
    for (jsize position : positions) {
      jvalue v;
      v.j = record[position];
      args.push_back(v);
    }
  };
  if (format == 2) {
    add_longs(kGcFormat2Arguments);
  } else {
    add_longs(kGcFormat1Arguments);
  }
  jvalue array_value;
  array_value.l = a.get();
  args.push_back(array_value);
  array_value.l = b.get();
  args.push_back(array_value);
  JNIEnv* env = helper->env();
  out->reset(env->NewObjectA(event_class, constructor, args.data()));
  // A constructor that threw leaves its exception for the Java caller; nothing more is built.
  if (env->ExceptionCheck()) {
    out->reset();
    return GcRecord::kFailed;
  }
  *index = static_cast<jsize>(r + occupied);
  return GcRecord::kBuilt;
}

}  // namespace

// Copies the array into a new buffer that the caller must free with delete[]. On failure the
// buffer is freed here and *out is null, so the caller can simply return. The buffer is one long
// larger than the array.
bool GcExporter::CopyArray(JniHelper* helper, jlongArray array, jlong** out, jsize* length) {
  *length = jni_->GetArrayLength(array);
  *out = new jlong[static_cast<size_t>(*length) + 1];
  helper->GetLongArrayRegion(array, 0, *length, *out);
  if (!helper->failed()) return true;
  delete[] *out;
  *out = nullptr;
  return false;
}

jobjectArray GcExporter::GcInfoToStatObjects(JniHelper* helper, const jlong* longs, jsize length,
                                             jsize start, int32_t format) {
  ScopedLocalRef<jclass> event_class = helper->FindClass(kGcEventClass);
  if (helper->failed()) return nullptr;
  jmethodID constructor = helper->GetMethodID(
      event_class.get(), "<init>", format == 2 ? kGcEventSignature2 : kGcEventSignature1);
  if (helper->failed()) return nullptr;

  // A record takes at least a header, so the quotient is an upper bound on the records in the
  // array. It sizes the local frame, with one slot more for the result array.
  const jsize records = length / GcHeaderLongs(format);
  // Collects the local references of the events and frees them together on return, so they do not
  // pile up in the caller's frame.
  util::java::ScopedLocalFrame frame(jni_, records + 1);
  std::vector<jobject> kept;
  jsize index = start;
  for (jsize examined = 0; examined < records - 1; ++examined) {
    ScopedLocalRef<jobject> event(nullptr, util::java::LocalRefDeleter(jni_));
    const GcRecord result = CreateStatObject(helper, event_class.get(), constructor, longs,
                                             length, &index, format, &event);
    // The events built so far are still returned, whereas a failure below discards them and
    // returns null with the exception pending.
    if (result == GcRecord::kEnd) break;
    if (result == GcRecord::kFailed) return nullptr;
    // Released because the local frame now owns the reference.
    if (result == GcRecord::kBuilt) kept.push_back(event.release());
  }
  ScopedLocalRef<jobjectArray> array =
      helper->NewObjectArray(static_cast<jsize>(kept.size()), event_class.get(), nullptr);
  if (helper->failed()) return nullptr;
  for (size_t i = 0; i < kept.size(); ++i) {
    jni_->SetObjectArrayElement(array.get(), static_cast<jsize>(i), kept[i]);
    if (jni_->ExceptionCheck()) {
      // A failed store is reported at fatal severity instead of being returned to the caller.
      util::java::LoggingJniHelper logging(jni_, core::LogSeverity::kFatal);
      logging.HandleSetObjectArrayElementFailure(array.get(), static_cast<jsize>(i), kept[i]);
    }
  }
  // Carries the array out of the frame, whose other references end here.
  return frame.CaptureResult(array.release());
}

jobject GcExporter::VmArrayToGcInfo(JniHelper* helper, jlongArray array, int32_t format) {
  if (array == nullptr) {
    JniHelper& jni_helper = *helper;
    // A null array is accepted only as the sign of a Java exception. Without one the process ends,
    // since the caller could not tell a failure from a missing result.
    CHECK(jni_helper.ExceptionCheck());
    return nullptr;
  }
  ScopedLocalRef<jclass> history_class = helper->FindClass(kGcHistoryClass);
  if (helper->failed()) return nullptr;
  // Four longs, then the array of events.
  const std::string signature = std::string("(JJJJ[L") + kGcEventClass + ";)V";
  jmethodID constructor = helper->GetMethodID(history_class.get(), "<init>", signature.c_str());
  if (helper->failed()) return nullptr;

  jlong* longs = nullptr;
  jsize length = 0;
  // From here on `longs` belongs to this method and is freed on both ways out below.
  if (!CopyArray(helper, array, &longs, &length)) return nullptr;
  const jsize header = GcHeaderLongs(format);
  // An array shorter than its history block has no records; missing history longs read as 0.
  ScopedLocalRef<jobjectArray> events(
      GcInfoToStatObjects(helper, longs, length, length < header ? length : header, format),
      util::java::LocalRefDeleter(jni_));
  if (events == nullptr) {
    delete[] longs;
    JniHelper& jni_helper = *helper;
    CHECK(jni_helper.ExceptionCheck());
    return nullptr;
  }
  auto history_long = [&](jsize position) { return position < length ? longs[position] : 0; };
  // A block starting 10, 20, 30, 40 is passed as 40, 10, 20, 30, followed by the events.
  ScopedLocalRef<jobject> history = helper->NewObject(
      history_class.get(), constructor, history_long(kGcHistoryArguments[0]),
      history_long(kGcHistoryArguments[1]), history_long(kGcHistoryArguments[2]),
      history_long(kGcHistoryArguments[3]), events.get());
  // The history received its longs by value, so the buffer is no longer needed, whether or not the
  // constructor succeeded.
  delete[] longs;
  return history.release();
}

namespace {

// A new Java long array holding `longs`, or null with an OutOfMemoryError pending.
jlongArray ToJavaArray(JNIEnv* env, const std::vector<int64_t>& longs) {
  jlongArray array = env->NewLongArray(static_cast<jsize>(longs.size()));
  if (array == nullptr) return nullptr;
  // int64_t and jlong are both signed 64-bit integers but may be distinct types, hence the cast.
  env->SetLongArrayRegion(array, 0, static_cast<jsize>(longs.size()),
                          reinterpret_cast<const jlong*>(longs.data()));
  return array;
}

}  // namespace

jobject GcExporter::GetFullDetails(jint cycle) {
  int32_t format = kGcNoFormat;
  FullDetailsFn fn =
      full_details_fn.Get("JVM_ExportGCDetailsWithCycle", "JVM_ExportGCDetails", &format);
  util::java::ThrowingJniHelper helper(jni_, kGcInternalError);
  if (fn == nullptr) {
    // With neither a JVM function nor a recording the answer is null with no exception pending,
    // unlike the failures below.
    if (!GcHistory::Recording()) return nullptr;
    ScopedLocalRef<jlongArray> array(ToJavaArray(jni_, GcHistory::FullDetails(cycle)),
                                     util::java::LocalRefDeleter(jni_));
    if (array == nullptr) return nullptr;
    // GcHistory's longs are read as format 2, whatever the JVM offers.
    return VmArrayToGcInfo(&helper, array.get(), 2);
  }
  ScopedLocalRef<jlongArray> array(fn(jni_, cycle), util::java::LocalRefDeleter(jni_));
  return VmArrayToGcInfo(&helper, array.get(), format);
}

jobject GcExporter::GetEmptyDetails() {
  util::java::ThrowingJniHelper helper(jni_, kGcInternalError);
  ScopedLocalRef<jclass> history_class = helper.FindClass(kGcHistoryClass);
  if (helper.failed()) return nullptr;
  jmethodID constructor = helper.GetMethodID(history_class.get(), "<init>", "()V");
  if (helper.failed()) return nullptr;
  return helper.NewObject(history_class.get(), constructor).release();
}

jobjectArray GcExporter::GetLastOccurrences() {
  int32_t format = kGcNoFormat;
  LastDetailsFn fn =
      last_details_fn.Get("JVM_ExportLastGCDetailsWithCycle", "JVM_ExportLastGCDetails", &format);
  util::java::ThrowingJniHelper helper(jni_, kGcInternalError);
  if (fn == nullptr) {
    // Length 0 means no record is looked at, so the null pointer is not read and the caller gets
    // an empty array, not null.
    if (!GcHistory::Recording()) return GcInfoToStatObjects(&helper, nullptr, 0, 0, 1);
    std::vector<int64_t> longs = GcHistory::LastOccurrences();
    // Starts at 0 because this list has no history block in front. The vector stays alive until
    // the events are built.
    return GcInfoToStatObjects(&helper, reinterpret_cast<const jlong*>(longs.data()),
                               static_cast<jsize>(longs.size()), 0, 2);
  }
  ScopedLocalRef<jlongArray> array(fn(jni_), util::java::LocalRefDeleter(jni_));
  if (array == nullptr) {
    JniHelper& jni_helper = helper;
    CHECK(jni_helper.ExceptionCheck());
    return nullptr;
  }
  jlong* longs = nullptr;
  jsize length = 0;
  if (!CopyArray(&helper, array.get(), &longs, &length)) return nullptr;
  jobjectArray events = GcInfoToStatObjects(&helper, longs, length, 0, format);
  // Freed on success and failure alike; the events hold copies of their longs.
  delete[] longs;
  return events;
}

jobject GcExporter::GetJfrEventBuffer() {
  JfrDetailsFn fn = jfr_details_fn.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = AgentHelperFunctions::GetJvmFunction<JfrDetailsFn>("JVM_ExportJfrGcDetails");
    // There is no fallback to GcHistory here, and the next call looks again.
    if (fn == nullptr) return nullptr;
    // Racing threads store the same pointer, so the previous value does not matter.
    jfr_details_fn.exchange(fn, std::memory_order_acq_rel);
  }
  return fn(jni_);
}

}  // namespace vurevured_java_agent
