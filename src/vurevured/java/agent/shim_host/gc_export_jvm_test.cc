// The GC statistics export against scripted doubles of the JVM library's export functions: this
// host defines those of the first data format; a library loaded into the global scope adds those
// of the second, which the agent then prefers. Each format runs in a process of its own, since the
// agent keeps the functions it found for the process.
#include <dlfcn.h>
#include <jni.h>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"

namespace {

// What the doubles answer: the longs, or null after throwing IllegalStateException.
std::vector<jlong> gc_script;
// Stays set until the test resets it, and applies to each double that answers through GcAnswer.
bool gc_script_throws = false;
// The cycle number the last full export was asked for; -1 until then. The last-occurrences double
// takes no cycle and leaves it alone.
jint gc_seen_cycle = -1;

// When it throws, the exception stays pending and null is returned, which is how a JNI function
// reports failure to its caller.
jlongArray GcAnswer(JNIEnv* env) {
  if (gc_script_throws) {
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "scripted");
    return nullptr;
  }
  jlongArray array = env->NewLongArray(static_cast<jsize>(gc_script.size()));
  env->SetLongArrayRegion(array, 0, static_cast<jsize>(gc_script.size()), gc_script.data());
  return array;
}

}  // namespace

// C linkage and default visibility keep the plain name findable by other libraries in the process.
// It notes the cycle and ignores the unnamed int.
extern "C" __attribute__((visibility("default"))) jlongArray VornelTestGcScript(JNIEnv* env,
                                                                                int,
                                                                                jint cycle) {
  gc_seen_cycle = cycle;
  return GcAnswer(env);
}

// A Java string stands for the buffer because its text is easy to recognise when it comes back.
extern "C" __attribute__((visibility("default"))) jobject VornelTestJfrScript(JNIEnv* env) {
  return env->NewStringUTF("jfr buffer");
}

extern "C" __attribute__((visibility("default"))) jlongArray JVM_ExportGCDetails(JNIEnv* env,
                                                                                 jint cycle) {
  gc_seen_cycle = cycle;
  return GcAnswer(env);
}

extern "C" __attribute__((visibility("default"))) jlongArray JVM_ExportLastGCDetails(JNIEnv* env) {
  return GcAnswer(env);
}

namespace {

constexpr char kManagement[] = "com/vornel/monitoring/runtime/management/";

// Called more than once in a process, which can hold only one JVM, so later calls must get the
// environment of the one already running.
JNIEnv* GcJvm() {
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {"-agentlib:vornel3agentlib=-contentionz,-codez"};
  settings.global_scope = true;
  testing::TestJvm(settings);
  return testing::TestJvmEnv();
}

std::string Longs(JNIEnv* env, jlongArray array) {
  // A missing array reads "null" and an empty one "", so the comparisons tell the two apart.
  if (array == nullptr) return "null";
  std::vector<jlong> v(static_cast<size_t>(env->GetArrayLength(array)));
  env->GetLongArrayRegion(array, 0, static_cast<jsize>(v.size()), v.data());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(v[i]);
  return out;
}

// The result is a new local reference that belongs to the caller. The signature must match the
// declared field type exactly, or GetFieldID finds nothing.
jobject Field(JNIEnv* env, jobject obj, const char* name, const char* signature) {
  jclass klass = env->GetObjectClass(obj);
  jobject value = env->GetObjectField(obj, env->GetFieldID(klass, name, signature));
  env->DeleteLocalRef(klass);
  return value;
}

// An event as "values/first/second".
std::string Event(JNIEnv* env, jobject event) {
  std::string out;
  for (const char* name : {"values", "first", "second"}) {
    auto longs = static_cast<jlongArray>(Field(env, event, name, "[J"));
    out += (out.empty() ? "" : "/") + Longs(env, longs);
    // This native thread doesn't return to Java between cases, so local references would pile up
    // if they were not deleted.
    env->DeleteLocalRef(longs);
  }
  return out;
}

// Keeps the order of the array, so the comparisons also check the order of the records.
std::vector<std::string> Events(JNIEnv* env, jobjectArray events) {
  std::vector<std::string> out;
  for (jsize i = 0; i < env->GetArrayLength(events); ++i) {
    jobject event = env->GetObjectArrayElement(events, i);
    out.push_back(Event(env, event));
    env->DeleteLocalRef(event);
  }
  return out;
}

jobject CallHelper(JNIEnv* env, const char* method, const char* signature, jint arg = 0) {
  jclass helper = env->FindClass((std::string(kManagement) + "NativeHelper").c_str());
  REQUIRE(helper != nullptr);
  jmethodID id = env->GetStaticMethodID(helper, method, signature);
  REQUIRE(id != nullptr);
  // `arg` is passed even to methods without parameters; JNI takes as many arguments as the
  // signature names and ignores the rest. An exception thrown by the method is still pending on
  // return, and the caller has to check for it.
  jobject result = env->CallStaticObjectMethod(helper, id, arg);
  env->DeleteLocalRef(helper);
  return result;
}

// The header length of each format, and a record at `base`: fixed long i is base + i, long 1
// `mark` (0 skips the record), long 9 the pair count n, pair i (first, second) is
// (base + 1000 + i, base + 2000 + i), and the record's last long, never read, is 777.
jsize Header(int format) { return format == 2 ? 13 : 11; }

// The length is Header(format) + 2n. The pairs start at long 10 in format 1 and at long 12 in
// format 2, and base + 1 and base + 9 don't occur, as those places hold the mark and the count.
std::vector<jlong> Record(int format, jlong base, jlong n, jlong mark = 1) {
  std::vector<jlong> r;
  for (jsize i = 0; i < Header(format) - 1; ++i) r.push_back(base + i);
  r[1] = mark;
  r[9] = n;
  for (jlong i = 0; i < n; ++i) {
    r.push_back(base + 1000 + i);
    r.push_back(base + 2000 + i);
  }
  r.push_back(777);
  return r;
}

// The values an event of Record(format, base, n) must carry, in constructor order.
std::string Expected(int format, jlong base, jlong n) {
  // Each entry is a position in the record, listed in the order of the constructor's arguments.
  // Format 2 puts its two extra longs, 10 and 11, behind long 7.
  const std::vector<int> format1 = {0, 1, 6, 7, 3, 4, 5, 8, 9, 2};
  const std::vector<int> format2 = {0, 1, 6, 7, 10, 11, 3, 4, 5, 8, 9, 2};
  std::string out;
  for (int position : format == 2 ? format2 : format1) {
    // Position 1 is 1 in any event, since a record with mark 0 makes none. Expected(1, 100, 2) is
    // "100,1,106,107,103,104,105,108,2,102/1100,1101/2100,2101".
    const jlong value = position == 1 ? 1 : position == 9 ? n : base + position;
    out += (out.empty() ? "" : ",") + std::to_string(value);
  }
  std::string first;
  std::string second;
  for (jlong i = 0; i < n; ++i) {
    first += (i > 0 ? "," : "") + std::to_string(base + 1000 + i);
    second += (i > 0 ? "," : "") + std::to_string(base + 2000 + i);
  }
  return out + "/" + first + "/" + second;
}

// Lays the parts end to end with nothing between them, so the reader has to find each record from
// the pair count of the one before.
std::vector<jlong> Join(std::initializer_list<std::vector<jlong>> parts) {
  std::vector<jlong> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// History block longs 50 + i.
std::vector<jlong> History(int format) {
  // Only the first four longs reach the history object, long 3 first: 50, 51, 52, 53 come out as
  // "53,50,51,52".
  std::vector<jlong> h;
  for (jsize i = 0; i < Header(format); ++i) h.push_back(50 + i);
  return h;
}

void CheckGcExport(int format) {
  JNIEnv* env = GcJvm();
  const std::vector<jlong> end_mark = [&] {
    std::vector<jlong> r(static_cast<size_t>(Header(format)), 0);
    // The mark in long 1 is set, so the record isn't passed over as a skipped one: only the -2000
    // can keep record 300 out.
    r[0] = -2000;
    r[1] = 1;
    return r;
  }();
  struct Case {
    const char* name;
    bool full;  // full details (else last occurrences)
    std::vector<jlong> longs;
    std::string history;  // the history's four longs (full details)
    std::vector<std::string> events;
  };
  // For last occurrences, H is the header length and L the array length. Two records without pairs
  // are 2H longs and give 2 - 1 = 1 event; four give 3.
  const std::vector<Case> cases = {
      {"two records, the second without pairs", true,
       Join({History(format), Record(format, 100, 2), Record(format, 200, 0)}), "53,50,51,52",
       {Expected(format, 100, 2), Expected(format, 200, 0)}},
      {"exactly the history block", true, History(format), "53,50,51,52", {}},
      {"a skipped record", true,
       Join({History(format), Record(format, 100, 1, 0), Record(format, 200, 1)}), "53,50,51,52",
       {Expected(format, 200, 1)}},
      {"-2000 ends the records", true,
       Join({History(format), Record(format, 100, 0), end_mark, Record(format, 300, 0)}),
       "53,50,51,52", {Expected(format, 100, 0)}},
      {"last occurrences: at most L / H - 1 records", false,
       Join({Record(format, 100, 0), Record(format, 200, 0)}), "", {Expected(format, 100, 0)}},
      {"last occurrences: three of four", false,
       Join({Record(format, 100, 0), Record(format, 200, 0), Record(format, 300, 0),
             Record(format, 400, 0)}),
       "", {Expected(format, 100, 0), Expected(format, 200, 0), Expected(format, 300, 0)}},
      // Malformed arrays end the records where the fault is.
      {"shorter than the history block", true, {50, 51}, "0,50,51,0", {}},
      {"a negative pair count", false,
       Join({Record(format, 100, 0), Record(format, 200, 0), Record(format, 300, 0)}), "", {}},
      {"a record running past the end", true,
       [&] {
         std::vector<jlong> longs = Join({History(format), Record(format, 100, 0),
                                          Record(format, 200, 3), Record(format, 300, 0)});
         // Cuts all of record 300, then the closing 777 and one more long, while the count of 3
         // stays. In format 1 that is 50 - 13 = 37 longs, two short of the end of record 200.
         longs.resize(longs.size() - Header(format) - 2);  // record 200 loses its last pair
         return longs;
       }(),
       "53,50,51,52", {Expected(format, 100, 0)}},
      {"a pair count past the end", true,
       [&] {
         std::vector<jlong> longs =
             Join({History(format), Record(format, 100, 0), Record(format, 200, 0),
                   Record(format, 300, 0)});
         // Long 9 of record 200, behind the history block and record 100: index 31 in format 1 and
         // 35 in format 2. The value is the largest 32-bit int, so doubling it in 32 bits would
         // overflow and could slip past a length check.
         longs[static_cast<size_t>(2 * Header(format) + 9)] = 0x7fffffff;
         return longs;
       }(),
       "53,50,51,52", {Expected(format, 100, 0)}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    gc_script = c.longs;
    // This array has no history block, so index 9 is the pair count of the first record. The case
    // is found by its name, so a new name has to be changed here too.
    if (std::string(c.name) == "a negative pair count") gc_script[9] = -1;
    jobject result = c.full ? CallHelper(env, "getGcData0", "(I)Ljava/lang/Object;", 42)
                            : CallHelper(env, "getLastOccurrences0", "()Ljava/lang/Object;");
    REQUIRE_FALSE(env->ExceptionCheck());
    REQUIRE(result != nullptr);
    // Right as it stands only for last occurrences, which return the event array itself. The full
    // export returns an object that holds the array, and `events` is replaced below.
    jobjectArray events = static_cast<jobjectArray>(result);
    if (c.full) {
      // 42 differs from the initial -1, so it shows that the Java argument reached the JVM
      // function.
      EXPECT_EQ(gc_seen_cycle, 42);
      auto values = static_cast<jlongArray>(Field(env, result, "values", "[J"));
      EXPECT_EQ(Longs(env, values), c.history);
      events = static_cast<jobjectArray>(Field(
          env, result, "events",
          "[Lcom/vornel/monitoring/runtime/management/DetailedGarbageCollectionEvent;"));
      REQUIRE(events != nullptr);
    }
    EXPECT_EQ(Events(env, events), c.events);
  }

  // A JVM function that throws: its exception reaches the caller and the answer is null.
  gc_script_throws = true;
  for (bool full : {true, false}) {
    jobject result = full ? CallHelper(env, "getGcData0", "(I)Ljava/lang/Object;", 1)
                          : CallHelper(env, "getLastOccurrences0", "()Ljava/lang/Object;");
    EXPECT(result == nullptr);
    jthrowable thrown = env->ExceptionOccurred();
    // Has to come before FindClass and IsInstanceOf, which may not be called while an exception is
    // pending. The local reference in `thrown` stays valid after clearing.
    env->ExceptionClear();
    REQUIRE(thrown != nullptr);
    EXPECT(env->IsInstanceOf(thrown, env->FindClass("java/lang/IllegalStateException")));
  }
  // The next section needs the doubles to return arrays again.
  gc_script_throws = false;

  // An event constructor that throws: its exception reaches the caller and the answer is null.
  for (bool full : {true, false}) {
    // Base 666 marks the record whose event constructor throws. In the full export an event was
    // already built before it, and still the answer must be null, not a partial array. The other
    // call gets three records, so that two, 666 among them, are within its limit.
    gc_script = full ? Join({History(format), Record(format, 100, 0), Record(format, 666, 0),
                             Record(format, 200, 0)})
                     : Join({Record(format, 666, 0), Record(format, 200, 0),
                             Record(format, 300, 0)});
    jobject result = full ? CallHelper(env, "getGcData0", "(I)Ljava/lang/Object;", 1)
                          : CallHelper(env, "getLastOccurrences0", "()Ljava/lang/Object;");
    EXPECT(result == nullptr);
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    REQUIRE(thrown != nullptr);
    EXPECT(env->IsInstanceOf(thrown, env->FindClass("java/lang/IllegalStateException")));
  }
}

FRESH_PROCESS_TEST_CASE(GcExportFormat1,
                        "JVM: GC export of the first data format lands in the constructors") {
  CheckGcExport(1);
  // This process has no flight-recorder export.
  JNIEnv* env = GcJvm();
  // The absent function is answered with null instead of a failure.
  EXPECT(CallHelper(env, "getGcJfrData0", "()Ljava/lang/Object;") == nullptr);
}

FRESH_PROCESS_TEST_CASE(GcExportFormat2,
                        "JVM: GC export prefers the second data format when the JVM has it") {
  // Must come before CheckGcExport, which starts the JVM with the agent: functions looked up
  // before this library is loaded would stay those of the first format.
  REQUIRE(dlopen(VORNEL_GC_FORMAT2_LIBRARY, RTLD_NOW | RTLD_GLOBAL) != nullptr);
  CheckGcExport(2);
  JNIEnv* env = GcJvm();
  auto buffer = static_cast<jstring>(CallHelper(env, "getGcJfrData0", "()Ljava/lang/Object;"));
  REQUIRE(buffer != nullptr);
  const char* text = env->GetStringUTFChars(buffer, nullptr);
  // Copies the characters into a string, so nothing refers to them once they are released below.
  EXPECT_EQ(std::string(text), "jfr buffer");
  env->ReleaseStringUTFChars(buffer, text);
}

}  // namespace
