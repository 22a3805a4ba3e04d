// The heap histogram against a scripted JVMTI environment: no JVM.
#include "vurevured/java/agent/heap_histogram.h"

#include <jvmti.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"
#include "testing/test.h"

namespace vurevured_java_agent {
namespace {

// Loaded classes are the addresses of `signatures`' elements; the heap holds `objects` (class
// index, size). Tags live in `tags`; every block of JVMTI memory is counted.
struct HistogramFakes {
  // The JVMTI table holds plain function pointers, so its lambdas can't capture the object and
  // reach it through this pointer. Just one HistogramFakes can be in use at a time.
  static HistogramFakes* current;

  // Class handles are addresses into this vector, so it must not change once a handle has been
  // given out.
  std::vector<std::string> signatures;
  std::vector<std::pair<int, jlong>> objects;
  std::map<jclass, jlong> tags;
  // Each of these errors, when set, is what the matching JVMTI function returns before doing any
  // work.
  jvmtiError gc_error = JVMTI_ERROR_NONE;
  jvmtiError classes_error = JVMTI_ERROR_NONE;
  jvmtiError iterate_error = JVMTI_ERROR_NONE;
  jvmtiError error_name_error = JVMTI_ERROR_NONE;
  // An index of -1 matches no class, so nothing fails by default.
  int tag_fails_at = -1;  // the class index whose tagging fails
  int signature_fails_at = -1;
  // When null, the fakes skip their checks of whether the lock is held.
  core::Mutex* mu = nullptr;
  bool mutex_held_in_walk = false;
  int untagged_unlocked = 0;  // classes untagged while `mu` was free
  int allocated = 0;
  int deallocated = 0;

  jvmtiInterface_1_ functions = {};
  _jvmtiEnv jvmti = {};

  // The handle is never dereferenced as a Java object; IndexOf turns it back into an index by
  // pointer subtraction.
  jclass Class(int i) { return reinterpret_cast<jclass>(&signatures[static_cast<size_t>(i)]); }
  int IndexOf(jclass klass) {
    return static_cast<int>(reinterpret_cast<std::string*>(klass) - signatures.data());
  }
  // Counting here and in Deallocate lets a test find a leaked block by comparing the two totals.
  static unsigned char* Allocate(size_t bytes) {
    ++current->allocated;
    return static_cast<unsigned char*>(malloc(bytes));
  }
  static char* Copy(const std::string& text) {
    char* copy = reinterpret_cast<char*>(Allocate(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  }

  // Fills in the functions the histogram calls. The other table entries stay null, so a new JVMTI
  // call in the histogram needs an entry here first.
  HistogramFakes() {
    current = this;
    functions.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
      ++current->deallocated;
      free(memory);
      return JVMTI_ERROR_NONE;
    };
    functions.ForceGarbageCollection = [](jvmtiEnv*) { return current->gc_error; };
    functions.GetErrorName = [](jvmtiEnv*, jvmtiError error, char** name) {
      if (current->error_name_error != JVMTI_ERROR_NONE) return current->error_name_error;
      // The lookup uses at(), which throws for a code not listed, so a case with another named
      // error needs a new entry.
      static const std::map<jvmtiError, std::string> kNames = {
          {JVMTI_ERROR_INVALID_CLASS, "JVMTI_ERROR_INVALID_CLASS"},
          {JVMTI_ERROR_OUT_OF_MEMORY, "JVMTI_ERROR_OUT_OF_MEMORY"},
          {JVMTI_ERROR_WRONG_PHASE, "JVMTI_ERROR_WRONG_PHASE"}};
      *name = Copy(kNames.at(error));
      return JVMTI_ERROR_NONE;
    };
    // The block has room for one handle more than the count, so its size is not zero even without
    // classes.
    functions.GetLoadedClasses = [](jvmtiEnv*, jint* count, jclass** classes) {
      if (current->classes_error != JVMTI_ERROR_NONE) return current->classes_error;
      *count = static_cast<jint>(current->signatures.size());
      *classes = reinterpret_cast<jclass*>(Allocate(sizeof(jclass) * (*count + 1)));
      for (jint i = 0; i < *count; ++i) (*classes)[i] = current->Class(i);
      return JVMTI_ERROR_NONE;
    };
    functions.SetTag = [](jvmtiEnv*, jobject object, jlong tag) {
      jclass klass = static_cast<jclass>(object);
      if (tag == 0 && current->mu != nullptr) {
        // A TryLock that succeeds shows that nobody held the mutex while the tag was being
        // cleared. It is unlocked at once so that the run can continue.
        if (current->mu->TryLock()) {
          current->mu->Unlock();
          ++current->untagged_unlocked;
        }
      }
      // Only setting a tag can fail this way; clearing one still works, as the cleanup needs.
      if (current->IndexOf(klass) == current->tag_fails_at && tag != 0) {
        return JVMTI_ERROR_INVALID_CLASS;
      }
      // Cleared tags stay in the map with value 0, so its size tells how many classes were ever
      // tagged. A failed SetTag adds no entry.
      current->tags[klass] = tag;
      return JVMTI_ERROR_NONE;
    };
    functions.IterateThroughHeap = [](jvmtiEnv*, jint filter, jclass klass,
                                      const jvmtiHeapCallbacks* callbacks, const void* data) {
      if (current->iterate_error != JVMTI_ERROR_NONE) return current->iterate_error;
      // Refuses a walk without the filter or one limited to a single class, so a change to those
      // arguments shows up as an error text.
      if (filter != JVMTI_HEAP_FILTER_CLASS_UNTAGGED || klass != nullptr) {
        return JVMTI_ERROR_ILLEGAL_ARGUMENT;
      }
      // Here a failed TryLock is the proof that the mutex is held during the walk. If it succeeds,
      // the next line gives the lock back.
      current->mutex_held_in_walk = current->mu != nullptr && !current->mu->TryLock();
      if (!current->mutex_held_in_walk && current->mu != nullptr) current->mu->Unlock();
      for (const auto& [index, size] : current->objects) {
        const jlong class_tag = current->tags[current->Class(index)];
        if (class_tag == 0) continue;  // the filter: untagged classes are not reported
        jlong object_tag = 0;
        const jint visit = callbacks->heap_iteration_callback(class_tag, size, &object_tag, -1,
                                                              const_cast<void*>(data));
        // Turns a callback that asks to stop into a failed walk, instead of silently short counts.
        if (visit != JVMTI_VISIT_OBJECTS) return JVMTI_ERROR_INTERNAL;
      }
      return JVMTI_ERROR_NONE;
    };
    functions.GetClassSignature = [](jvmtiEnv*, jclass klass, char** signature, char** generic) {
      if (generic != nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;  // never asked for
      if (current->IndexOf(klass) == current->signature_fails_at) return JVMTI_ERROR_WRONG_PHASE;
      *signature = Copy(current->signatures[static_cast<size_t>(current->IndexOf(klass))]);
      return JVMTI_ERROR_NONE;
    };
    jvmti.functions = &functions;
  }
  ~HistogramFakes() { current = nullptr; }

  // Whether every class is untagged.
  bool AllUntagged() const {
    // Also true for an empty map, so the tests check the number of tags as well.
    for (const auto& [klass, tag] : tags) {
      if (tag != 0) return false;
    }
    return true;
  }
};
HistogramFakes* HistogramFakes::current = nullptr;

TEST_CASE("heap histogram: one line per class in the JVM's order, counts and sizes summed") {
  HistogramFakes fakes;
  fakes.signatures = {"Ljava/lang/String;", "[I", "Lcom/x/Unused;", "Lcom/x/Lost;"};
  // The objects of the two classes are interleaved. Strings add up to 24 + 24 + 32 = 80 bytes and
  // int arrays to 40 + 16 + 1000 = 1056.
  fakes.objects = {{0, 24}, {1, 40}, {0, 24}, {1, 16}, {0, 32}, {1, 1000}};
  fakes.signature_fails_at = 3;
  core::Mutex mu;
  fakes.mu = &mu;
  std::string out;
  ProduceObjectHistogram(&fakes.jvmti, &mu, &out);
  EXPECT_EQ(out,
            "BEGIN HISTOGRAM\n"
            "ClassCount=4\n"
            "Classname:count:size\n"
            "Ljava/lang/String; : 3 : 80\n"
            "[I : 3 : 1056\n"
            "Lcom/x/Unused; : 0 : 0\n"
            "error getting class name : 0 : 0\n"
            "END HISTOGRAM\n");
  EXPECT(fakes.mutex_held_in_walk);
  // Another histogram, started once the lock is free, tags the classes afresh: this one must have
  // untagged them before, or it would clear that histogram's tags and lose its counts.
  EXPECT_EQ(fakes.untagged_unlocked, 0);
  EXPECT_EQ(fakes.tags.size(), 4u);
  EXPECT(fakes.AllUntagged());
  // Covers the class list and every signature copy; the class whose signature fails allocates
  // none.
  EXPECT_EQ(fakes.allocated, fakes.deallocated);
  EXPECT(mu.TryLock());  // released
  mu.Unlock();
}

TEST_CASE("heap histogram: a failed collection gives its text and never takes the mutex") {
  HistogramFakes fakes;
  fakes.signatures = {"[I"};
  fakes.gc_error = JVMTI_ERROR_WRONG_PHASE;
  core::Mutex mu;
  // Held here: taking it again on this thread would never return.
  mu.Lock();
  // Earlier text shows that the error replaces the contents of *out and is not appended.
  std::string out = "previous";
  ProduceObjectHistogram(&fakes.jvmti, &mu, &out);
  mu.Unlock();
  EXPECT_EQ(out, "ERROR RUNNING FULL GC");
  // An empty map means that tagging was never attempted, not that it was undone.
  EXPECT(fakes.tags.empty());
}

// Each row makes one step fail and gives the exact text expected. An index of -1 means no tagging
// failure, and the third row also makes the error name lookup fail.
TEST_CASE("heap histogram: tagging and walking failures leave no class tagged") {
  struct Case {
    const char* name;
    jvmtiError classes_error;
    int tag_fails_at;
    jvmtiError iterate_error;
    jvmtiError error_name_error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"class list", JVMTI_ERROR_WRONG_PHASE, -1, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE,
       "ERROR TAGGING CLASSES: JVMTI error in GetLoadedClasses : JVMTI_ERROR_WRONG_PHASE(112)\n"},
      {"tag of a later class", JVMTI_ERROR_NONE, 2, JVMTI_ERROR_NONE, JVMTI_ERROR_NONE,
       "ERROR TAGGING CLASSES: JVMTI error in SetTag : JVMTI_ERROR_INVALID_CLASS(21)\n"},
      {"tag, error without a name", JVMTI_ERROR_NONE, 1, JVMTI_ERROR_NONE,
       JVMTI_ERROR_ILLEGAL_ARGUMENT, "ERROR TAGGING CLASSES: JVMTI error in SetTag : unknown(21)\n"},
      {"heap walk", JVMTI_ERROR_NONE, -1, JVMTI_ERROR_OUT_OF_MEMORY, JVMTI_ERROR_NONE,
       "ERROR RUNNING HEAP ITERATION: JVMTI error in IterateOverHeap : "
       "JVMTI_ERROR_OUT_OF_MEMORY(110)\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // Built anew for each row, so tags and allocation counts start empty.
    HistogramFakes fakes;
    fakes.signatures = {"La;", "Lb;", "Lc;", "Ld;"};
    fakes.objects = {{0, 8}, {3, 8}};
    fakes.classes_error = c.classes_error;
    fakes.tag_fails_at = c.tag_fails_at;
    fakes.iterate_error = c.iterate_error;
    fakes.error_name_error = c.error_name_error;
    core::Mutex mu;
    std::string out;
    ProduceObjectHistogram(&fakes.jvmti, &mu, &out);
    EXPECT_EQ(out, c.expected);
    // Every class tagged before the failure is untagged again; none after it was touched.
    const size_t touched = c.tag_fails_at >= 0 ? static_cast<size_t>(c.tag_fails_at) : 4;
    EXPECT_EQ(fakes.tags.size(), c.classes_error != JVMTI_ERROR_NONE ? 0 : touched);
    EXPECT(fakes.AllUntagged());
    // On these paths the blocks include the error name, which must be released as well as the
    // class list.
    EXPECT_EQ(fakes.allocated, fakes.deallocated);
    // The early returns must release the mutex too.
    EXPECT(mu.TryLock());
    mu.Unlock();
  }
}

}  // namespace
}  // namespace vurevured_java_agent
