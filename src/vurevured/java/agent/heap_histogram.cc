/*
 * Builds a text histogram of the heap by class. ProduceObjectHistogram forces a collection, then
 * under the caller's mutex has Create tag each loaded class with the address of a counter,
 * PopulateHistogram walk the heap and FormatToString write the lines. The heap walk hands the
 * class tag to PerObjectCallback, which adds to the counter directly. The counters must therefore
 * stay in place until the destructor has untagged the classes. Each step that fails puts its error
 * text in *out and ends the run.
 */
#include "vurevured/java/agent/heap_histogram.h"

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "core/time/duration.h"
#include "util/java/jvmti_helper.h"
#include "util/time/wall_timer.h"

namespace vurevured_java_agent {

namespace {

constexpr char kHistogramFullGcError[] = "ERROR RUNNING FULL GC";
constexpr char kHistogramTaggingError[] = "ERROR TAGGING CLASSES: ";
constexpr char kHistogramIterationError[] = "ERROR RUNNING HEAP ITERATION: ";
constexpr char kHistogramNoClassName[] = "error getting class name";
constexpr jlong kUntagged = 0;

}  // namespace

// The number is printed even when the name lookup fails, so an unnamed error 21 from SetTag reads
// "JVMTI error in SetTag : unknown(21)".
std::string DescribeJvmtiError(jvmtiEnv* jvmti, const char* function, jvmtiError error) {
  std::string name = "unknown";
  char* text = nullptr;
  if (jvmti->GetErrorName(error, &text) == JVMTI_ERROR_NONE && text != nullptr) {
    name = text;
    const jvmtiError err = jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
    CHECK(err == JVMTI_ERROR_NONE);
  }
  return core::StrCat("JVMTI error in ", function, " : ", name, "(", static_cast<int>(error), ")");
}

void ProduceObjectHistogram(jvmtiEnv* jvmti, core::Mutex* mu, std::string* out) {
  WallTimer timer;
  timer.Start();
  util::java::LoggingJvmtiHelper checker(jvmti, core::LogSeverity::kInfo);
  // Collecting first matters because the heap walk also reports unreachable objects that have not
  // been reclaimed yet.
  const jvmtiError gc_error = jvmti->ForceGarbageCollection();
  if (gc_error != JVMTI_ERROR_NONE) {
    checker.JvmtiFail("ForceGarbageCollection", gc_error);
    *out = kHistogramFullGcError;
    return;
  }
  LOG(INFO) << "Full GC took " << core::FormatDuration(timer.GetDuration());
  timer.Restart();

  // The classes are untagged under the lock too: a histogram that began meanwhile would have its
  // fresh tags cleared, and the objects of those classes would go uncounted.
  core::MutexLock lock(mu);
  std::unique_ptr<HeapHistogram> histogram = HeapHistogram::Create(jvmti, out);
  if (histogram == nullptr) return;
  LOG(INFO) << "Tagging classes took " << core::FormatDuration(timer.GetDuration());
  timer.Restart();
  if (histogram->PopulateHistogram(out)) {
    LOG(INFO) << "Populating histogram took " << core::FormatDuration(timer.GetDuration());
    *out = histogram->FormatToString();
  }
  histogram.reset();
}

// The counter array gets its final size here and is never resized, since the tags hold the
// addresses of its elements. make_unique starts every counter at zero.
HeapHistogram::HeapHistogram(jvmtiEnv* jvmti, jint class_count, jclass* classes)
    : jvmti_(jvmti),
      class_count_(class_count),
      classes_(classes),
      counts_(std::make_unique<ClassCounts[]>(class_count)) {}

std::unique_ptr<HeapHistogram> HeapHistogram::Create(jvmtiEnv* jvmti, std::string* out) {
  jint class_count = 0;
  jclass* classes = nullptr;
  const jvmtiError error = jvmti->GetLoadedClasses(&class_count, &classes);
  if (error != JVMTI_ERROR_NONE) {
    const std::string message = DescribeJvmtiError(jvmti, "GetLoadedClasses", error);
    LOG(INFO) << message;
    *out = core::StrCat(kHistogramTaggingError, message, "\n");
    return nullptr;
  }
  // From here the histogram owns the class list, so each return below releases it through the
  // destructor.
  std::unique_ptr<HeapHistogram> histogram(new HeapHistogram(jvmti, class_count, classes));
  for (jint i = 0; i < class_count; ++i) {
    const jvmtiError tag_error =
        jvmti->SetTag(classes[i], reinterpret_cast<jlong>(&histogram->counts_[i]));
    if (tag_error == JVMTI_ERROR_NONE) continue;
    const std::string message = DescribeJvmtiError(jvmti, "SetTag", tag_error);
    LOG(INFO) << message;
    *out = core::StrCat(kHistogramTaggingError, message, "\n");
    // No class may keep a tag that points into the counters about to be freed.
    histogram->Untag(i);
    // The destructor then has nothing left to untag and just releases the class list. Class i
    // needs no untagging, as its own SetTag failed.
    histogram->class_count_ = 0;
    return nullptr;
  }
  return histogram;
}

// Untagging reads the class list, so it comes before the release. The counters are a member and go
// after this body, when the tags have been cleared.
HeapHistogram::~HeapHistogram() {
  Untag(class_count_);
  DeallocateClasses();
}

// A failure does not stop the loop, so the remaining classes still get their tags cleared.
void HeapHistogram::Untag(jint n) {
  for (jint i = 0; i < n; ++i) {
    const jvmtiError error = jvmti_->SetTag(classes_[i], kUntagged);
    if (error != JVMTI_ERROR_NONE) LOG(INFO) << DescribeJvmtiError(jvmti_, "SetTag", error);
  }
}

void HeapHistogram::DeallocateClasses() {
  if (classes_ == nullptr) return;
  const jvmtiError err = jvmti_->Deallocate(reinterpret_cast<unsigned char*>(classes_));
  CHECK(err == JVMTI_ERROR_NONE);
  classes_ = nullptr;
}

bool HeapHistogram::PopulateHistogram(std::string* out) {
  jvmtiHeapCallbacks callbacks = {};
  callbacks.heap_iteration_callback = &PerObjectCallback;
  // The filter leaves out objects whose class has no tag, such as a class loaded after Create took
  // its list. The callback relies on this, because it uses the tag as a pointer without checking
  // for 0.
  const jvmtiError error =
      jvmti_->IterateThroughHeap(JVMTI_HEAP_FILTER_CLASS_UNTAGGED, nullptr, &callbacks, this);
  if (error == JVMTI_ERROR_NONE) return true;
  const std::string message = DescribeJvmtiError(jvmti_, "IterateOverHeap", error);
  LOG(INFO) << message;
  *out = core::StrCat(kHistogramIterationError, message, "\n");
  return false;
}

// Sizes are added object by object because arrays of one class differ in length. The return value
// tells the JVM to go on with the walk.
jint JNICALL HeapHistogram::PerObjectCallback(jlong class_tag, jlong size, jlong* /*tag_ptr*/,
                                              jint /*length*/, void* /*user_data*/) {
  auto* counts = reinterpret_cast<ClassCounts*>(class_tag);
  counts->count += 1;
  counts->size += size;
  return JVMTI_VISIT_OBJECTS;
}

// Classes without instances get a line too, with zeros. A signature that can't be read costs just
// the name: the line still shows that class's counts, and the loop goes on.
std::string HeapHistogram::FormatToString() {
  std::string text = core::StrCat("BEGIN HISTOGRAM\nClassCount=", class_count_,
                                  "\nClassname:count:size\n");
  for (jint i = 0; i < class_count_; ++i) {
    char* signature = nullptr;
    const jvmtiError error = jvmti_->GetClassSignature(classes_[i], &signature, nullptr);
    if (error == JVMTI_ERROR_NONE) {
      text.append(signature);
      const jvmtiError err = jvmti_->Deallocate(reinterpret_cast<unsigned char*>(signature));
      CHECK(err == JVMTI_ERROR_NONE);
    } else {
      LOG(INFO) << DescribeJvmtiError(jvmti_, "GetClassSignature", error);
      text.append(kHistogramNoClassName);
    }
    core::StrAppend(&text, " : ", counts_[i].count, " : ", counts_[i].size, "\n");
  }
  text.append("END HISTOGRAM\n");
  return text;
}

}  // namespace vurevured_java_agent
