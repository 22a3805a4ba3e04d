/*
 * Turns a thread's stack into frames with small integer keys and asks JVMTI about a method or
 * location only when the caches lack it. Read and Prepare both go through DecodeFrame, which loads
 * the method's names, finds the line and appends a record whose index is the key;
 * ResolveCallFrameKey leads back from key to record. A failed look-up of a name or line is logged
 * where it is unexpected and leaves an empty string or -1, so the frame still gets a key. A failed
 * stack trace leaves the result empty.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

VORNEL_DEFINE_int32(zuvo_max_stack_depth, 20, "Maximum number of stack frames to unwind");

namespace zuraradi::zuvo {

namespace {

// A block that JVMTI allocated, released with Deallocate at scope exit.
template <typename T>
class CallStackJvmtiBlock {
 public:
  CallStackJvmtiBlock() = default;
  ~CallStackJvmtiBlock() {
    if (data_ != nullptr) jvmti()->Deallocate(reinterpret_cast<unsigned char*>(data_));
  }
  CallStackJvmtiBlock(const CallStackJvmtiBlock&) = delete;
  CallStackJvmtiBlock& operator=(const CallStackJvmtiBlock&) = delete;

  // Good for one JVMTI call per block: a second would overwrite the pointer, and the first
  // allocation would never be released.
  T** out() { return &data_; }
  T* get() const { return data_; }

 private:
  T* data_ = nullptr;
};

// JVMTI gives null for an absent optional text, such as the generic signature of a class that is
// not generic, and a std::string must not be built from null.
std::string CallStackText(const CallStackJvmtiBlock<char>& text) {
  return text.get() == nullptr ? std::string() : std::string(text.get());
}

}  // namespace

void JvmEvalCallStack::Read(jthread thread, std::vector<JvmFrame>* frames) {
  frames->clear();
  core::MutexLock read_lock(&read_mu_);

  // The flag may come from a JVM system property; a negative depth must not size the buffer.
  const jint max_depth = std::max<jint>(FLAGS_zuvo_max_stack_depth, 0);
  // An empty vector's data() may be null, which GetStackTrace does not accept as a buffer.
  if (max_depth == 0) return;
  std::vector<jvmtiFrameInfo> buffer(static_cast<size_t>(max_depth));
  jint count = 0;
  // Depth 0 is the innermost frame. `count` can be below the limit: a stack of 25 frames read with
  // a limit of 100 gives 25.
  const jvmtiError error = jvmti()->GetStackTrace(thread, 0, max_depth, buffer.data(), &count);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "Failed to get stack trace, error: " << error;
    return;
  }
  frames->reserve(static_cast<size_t>(count));
  for (jint i = 0; i < count; ++i) {
    const jvmtiFrameInfo& info = buffer[static_cast<size_t>(i)];
    frames->push_back(JvmFrame{info, DecodeFrame(info)});
  }
}

const EvalCallStack::FrameInfo& JvmEvalCallStack::ResolveCallFrameKey(int32_t key) const {
  core::MutexLock lock(&cache_mu_);
  // The reference stays valid after the lock is released: when the vector grows it moves the
  // pointers, not the records. The key must come from this reader, as its range is not checked.
  return *frames_[static_cast<size_t>(key)];
}

// Bypasses the method cache, so injecting equal frames twice gives two keys.
int32_t JvmEvalCallStack::InjectFrame(const FrameInfo& frame_info) {
  core::MutexLock lock(&cache_mu_);
  frames_.push_back(std::make_unique<FrameInfo>(frame_info));
  return static_cast<int32_t>(frames_.size() - 1);
}

void JvmEvalCallStack::Prepare(jmethodID method, jlocation location) {
  if (method == nullptr) return;
  core::MutexLock read_lock(&read_mu_);
  jvmtiFrameInfo frame{};
  frame.method = method;
  frame.location = location;
  DecodeFrame(frame);
}

void JvmEvalCallStack::JvmtiOnCompiledMethodUnload(jmethodID method, const void*) {
  // Waiting for the read mutex keeps a method's entry in place until a running read has decoded
  // all its frames.
  core::MutexLock read_lock(&read_mu_);
  core::MutexLock cache_lock(&cache_mu_);
  methods_.erase(method);
}

int32_t JvmEvalCallStack::DecodeFrame(const jvmtiFrameInfo& frame) {
  core::MutexLock lock(&cache_mu_);
  // The entry stays even when its look-ups fail, so they are not repeated at the next hit but only
  // after an unload has erased it.
  auto [method_it, inserted] = methods_.try_emplace(frame.method);
  MethodCache& cache = method_it->second;
  if (inserted) LoadMethodCache(frame.method, &cache);

  auto location_it = cache.locations.find(frame.location);
  if (location_it != cache.locations.end()) return location_it->second;

  auto info = std::make_unique<FrameInfo>();
  info->class_signature = cache.class_signature;
  info->class_generic = cache.class_generic;
  info->method_name = cache.method_name;
  info->source_file_name = cache.source_file_name;
  info->line_number = GetMethodLocationLineNumber(frame);
  frames_.push_back(std::move(info));
  // The key is the new record's index: with three records already there, the fourth gets key 3.
  const auto key = static_cast<int32_t>(frames_.size() - 1);
  cache.locations.emplace(frame.location, key);
  return key;
}

// Fills what it can: a failed name does not stop the class look-ups, but without the declaring
// class neither signature nor source file can be asked for. The caller holds the cache mutex.
void JvmEvalCallStack::LoadMethodCache(jmethodID method, MethodCache* cache) {
  {
    CallStackJvmtiBlock<char> name;
    const jvmtiError error = jvmti()->GetMethodName(method, name.out(), nullptr, nullptr);
    if (error == JVMTI_ERROR_NONE) {
      cache->method_name = CallStackText(name);
    } else {
      LOG(ERROR) << "GetMethodName failed, error: " << error;
    }
  }

  jclass raw_class = nullptr;
  const jvmtiError class_error = jvmti()->GetMethodDeclaringClass(method, &raw_class);
  if (class_error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodDeclaringClass failed, error: " << class_error;
    return;
  }
  // Owns the local reference that JVMTI returned; `raw_class` may be used as long as this lives.
  JniLocalRef declaring_class(raw_class);

  {
    CallStackJvmtiBlock<char> signature, generic;
    const jvmtiError error = jvmti()->GetClassSignature(raw_class, signature.out(), generic.out());
    if (error == JVMTI_ERROR_NONE) {
      cache->class_signature = CallStackText(signature);
      cache->class_generic = CallStackText(generic);
    } else {
      LOG(ERROR) << "GetClassSignature failed, error: " << error;
    }
  }

  CallStackJvmtiBlock<char> source_file;
  const jvmtiError error = jvmti()->GetSourceFileName(raw_class, source_file.out());
  if (error == JVMTI_ERROR_NONE) {
    cache->source_file_name = CallStackText(source_file);
  } else if (error == JVMTI_ERROR_ABSENT_INFORMATION) {
    LOG(WARNING) << "Class doesn't have source file debugging information";
  } else {
    LOG(ERROR) << "GetSourceFileName failed, error: " << error;
  }
}

int32_t JvmEvalCallStack::GetMethodLocationLineNumber(const jvmtiFrameInfo& frame) {
  jint count = 0;
  CallStackJvmtiBlock<jvmtiLineNumberEntry> table;
  const jvmtiError error = jvmti()->GetLineNumberTable(frame.method, &count, table.out());
  // Native methods have no line table, so this is an expected answer and is not logged.
  if (error == JVMTI_ERROR_NATIVE_METHOD) return -1;
  if (error == JVMTI_ERROR_ABSENT_INFORMATION) {
    LOG(WARNING) << "Class doesn't have line number debugging information";
    return -1;
  }
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetLineNumberTable failed, error: " << error;
    return -1;
  }
  if (count <= 0) {
    LOG(WARNING) << "GetLineNumberTable returned empty set";
    return -1;
  }
  return LineOfLocation(table.get(), count, frame.location);
}

int32_t JvmEvalCallStack::LineOfLocation(const jvmtiLineNumberEntry* table, jint count,
                                         jlocation location) {
  if (count <= 0) return -1;
  // Distances are unsigned: an entry that starts after the location wraps to a huge distance.
  auto distance = [location](const jvmtiLineNumberEntry& entry) {
    return static_cast<uint64_t>(location) - static_cast<uint64_t>(entry.start_location);
  };
  jint best = 0;
  for (jint i = 1; i < count; ++i) {
    // The strict comparison keeps the earlier entry on ties. If all entries start after the
    // location, the largest start wins: for location 2 and starts 10, 20 and 15 the distances are
    // 2^64 minus 8, 18 and 13, and 20 is nearest.
    if (distance(table[i]) < distance(table[best])) best = i;
  }
  return table[best].line_number;
}

}  // namespace zuraradi::zuvo
