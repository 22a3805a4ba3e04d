#include "zuraradi/java/launcher/launcher_impl.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/synchronization/condition.h"
#include "core/time/time.h"
#include "thread/future.h"
#include "util/java/jni_helper.h"
#include "vurevured/java/agent/public/vm_access.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/tls_access.h"

CORE_FLAG(uint64_t, java_warn_min_stack_size, 233472,
          "Issue warning if -Xss value falls below minimum recommended Java thread stack size. "
          "Turn off warning by setting to 0.");

namespace zuraradi_java_launcher {
namespace internal {

namespace {

constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr uint64_t kStackRoundingBytes = 4096;
constexpr uint64_t kMinimumVmThreadJavaStackBytes = 128 * 1024;
// How long the idle VM thread watches its queue before it sleeps: longer than the caller takes to
// wake from its own wait for the previous result and queue the next request.
constexpr int64_t kHandOverSpinMicros = 300;

int CountTlsSizes(struct dl_phdr_info* info, size_t, void* data) {
  auto* sum = static_cast<uint64_t*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_TLS) *sum += info->dlpi_phdr[i].p_memsz;
  }
  return 0;
}

// The class name of the pending exception, which stays pending. No method of the program's runs
// (its getMessage or toString would run once more than under `java`, before the handler's own
// calls), and an OutOfMemoryError, after which the heap may still be full, is named without
// allocating: `out_of_memory` is its class, or null.
std::string PendingExceptionClassName(JNIEnv* env, jclass out_of_memory) {
  jthrowable pending = env->ExceptionOccurred();
  env->ExceptionClear();
  std::string name = "java.lang.OutOfMemoryError";
  if (out_of_memory == nullptr || !env->IsInstanceOf(pending, out_of_memory)) {
    name = "<exception of an unnamed class>";
    jclass thrown_class = env->GetObjectClass(pending);
    jclass class_class = env->GetObjectClass(thrown_class);
    jmethodID get_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    auto text = get_name == nullptr
                    ? nullptr
                    : static_cast<jstring>(env->CallObjectMethod(thrown_class, get_name));
    if (env->ExceptionCheck()) env->ExceptionClear();  // its text is null then
    if (text != nullptr) {
      const char* chars = env->GetStringUTFChars(text, nullptr);
      if (chars != nullptr) {
        name = chars;
        env->ReleaseStringUTFChars(text, chars);
      }
      env->DeleteLocalRef(text);
    }
    env->ExceptionClear();
    env->DeleteLocalRef(class_class);
    env->DeleteLocalRef(thrown_class);
  }
  env->Throw(pending);
  env->DeleteLocalRef(pending);
  return name;
}

// SIGPIPE's action as the process started, once IgnoreSigpipeUntilJvm has replaced it.
struct sigaction sigpipe_at_start;
std::atomic<bool> sigpipe_ignored{false};

}  // namespace

void IgnoreSigpipeUntilJvm() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &sigpipe_at_start) == 0) {
    sigpipe_ignored.store(true, std::memory_order_release);
  }
}

void RestoreSigpipe() {
  if (sigpipe_ignored.exchange(false, std::memory_order_acq_rel)) {
    sigaction(SIGPIPE, &sigpipe_at_start, nullptr);
  }
}

LauncherImpl::LauncherImpl(void* libjvm_handle) : libjvm_handle_(libjvm_handle) {}

LauncherImpl::~LauncherImpl() {
  if (libjvm_handle_ != nullptr) dlclose(libjvm_handle_);
  // A thread still running keeps its stack.
  if (vm_stack_ != nullptr && vm_thread_ == nullptr) munmap(vm_stack_, vm_stack_bytes_);
  free(vm_thread_);
  free(ahs_thread_);
}

void LauncherImpl::SetThreadLocalJniEnv(JNIEnv* env) {
  // The monitoring agent reads the thread's environment from the launcher's block.
  if (TlsAccess::get_tls_fn_ != nullptr && TlsAccess::jni_offset_ < TlsAccess::len_) {
    if (void* block = TlsAccess::get_tls_fn_()) {
      memcpy(static_cast<char*>(block) + TlsAccess::jni_offset_, &env, sizeof(env));
    }
  }
  util::java::JniHelper::ResetThreadLocalJniEnv(env);
}

void* LauncherImpl::VmThreadRoutine(void* arg) {
  auto* self = static_cast<LauncherImpl*>(arg);
  while (self->running_.load(std::memory_order_acquire)) {
    self->AwaitWorkWithoutSleeping();
    self->queue_mu_.LockWhen(core::Condition(self, &LauncherImpl::QueueReadyToPop));
    if (self->queue_.empty()) {
      self->queue_mu_.Unlock();
      break;
    }
    thread::Callable fn = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->queued_.store(self->queue_.size(), std::memory_order_relaxed);
    self->queue_mu_.Unlock();
    fn();
  }
  return nullptr;
}

void LauncherImpl::AwaitWorkWithoutSleeping() const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(kHandOverSpinMicros);
  while (queued_.load(std::memory_order_acquire) == 0 && Clock::now() < deadline) {
    __builtin_ia32_pause();
  }
}

void LauncherImpl::Schedule(thread::Callable fn) {
  core::MutexLock lock(&queue_mu_);
  queue_.push_back(std::move(fn));
  queued_.store(queue_.size(), std::memory_order_release);
}

bool LauncherImpl::TrySchedule(thread::Callable fn) {
  Schedule(std::move(fn));
  return true;
}

bool LauncherImpl::ScheduleIfReadyToRun(thread::Callable fn) {
  core::MutexLock lock(&queue_mu_);
  queue_.push_front(std::move(fn));
  queued_.store(queue_.size(), std::memory_order_release);
  return true;
}

void LauncherImpl::ScheduleAt(core::Time t, thread::Callable fn) {
  // Sleeps to the deadline on the realtime clock; an interrupted sleep resumes.
  const timespec deadline = core::ToTimespec(t);
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  Schedule(std::move(fn));
}

size_t LauncherImpl::num_pending_closures() const {
  core::ReaderMutexLock lock(&queue_mu_);
  return queue_.size();
}

uint64_t LauncherImpl::ExtractVmDefaultStackSize() {
  vurevured_java_agent::VMAccess* access = vurevured_java_agent::VMAccess::CreateInstance();
  VLOG(2) << "HotSpot JVM release version: " << access->VmReleaseVersion();
  void* address = access->HotSpotFlagValueAddress("ThreadStackSize");
  if (address == nullptr) return 0;
  return *static_cast<uint64_t*>(address) * kBytesPerKilobyte;
}

uint64_t LauncherImpl::GetThreadStackSize(const JvmOptions& options) {
  const int32_t xss = options.FindLastPrefixMatch(kXssPrefix);
  const int32_t thread_stack_size = options.FindLastPrefixMatch(kThreadStackSizePrefix);
  // The size the JVM reads from the later of the two: -Xss in bytes, -XX:ThreadStackSize in
  // kilobytes, each with the JVM's suffixes. A value the JVM refuses, as a size of 0, leaves the
  // thread the JVM's default, and the JVM then ends the start with its own message.
  uint64_t size = 0;
  bool read = false;
  if (xss >= 0 || thread_stack_size >= 0) {
    const bool kilobytes = thread_stack_size > xss;
    const char* option = options.GetOption(kilobytes ? thread_stack_size : xss);
    const std::string_view text(option + strlen(kilobytes ? kThreadStackSizePrefix : kXssPrefix));
    uint64_t number = 0;
    read = !text.empty() && JvmFlagAtoi(text, &number) && number != 0;
    if (read && kilobytes) {
      read = number <= std::numeric_limits<uint64_t>::max() / kBytesPerKilobyte;
      number *= kBytesPerKilobyte;
    }
    size = number;
    if (!read) VLOG(2) << "The JVM's default Java thread stack for " << option;
  }
  if (!read) {
    size = ExtractVmDefaultStackSize();
    VLOG(2) << "Default Java thread stack is " << size << " bytes.";
  }
  const uint64_t minimum = core::GetFlag(FLAGS_java_warn_min_stack_size);
  if (minimum != 0 && size < minimum) {
    LOG(WARNING) << "Java thread stack size (" << size << ") is below recommended value ("
                 << minimum << "), and may result in odd behavior or error.";
  }
  return size;
}

uint64_t LauncherImpl::AdjustForTls(uint64_t java_stack_size) {
  uint64_t tls_size = 0;
  dl_iterate_phdr(CountTlsSizes, &tls_size);
  VLOG(2) << "Static TLS stack size found: " << tls_size << " bytes.";
  CHECK(java_stack_size + tls_size >= java_stack_size)
      << "failed to adjust for TLS stack size; final request size is too large";
  const uint64_t total = java_stack_size + tls_size;
  CHECK(total <= std::numeric_limits<uint64_t>::max() - (kStackRoundingBytes - 1))
      << "failed to adjust for TLS stack size; final request size is too large";
  return (total + kStackRoundingBytes - 1) / kStackRoundingBytes * kStackRoundingBytes;
}

int LauncherImpl::StartVmThread(JvmOptions* options) {
  core::MutexLock lock(&mu_);
  // A size below the JVM's minimum (136k) the JVM refuses with its own message, but the thread
  // that asks it must run the JVM's start until then: on 16 KiB it overflowed.
  const uint64_t stack_size =
      AdjustForTls(std::max(GetThreadStackSize(*options), kMinimumVmThreadJavaStackBytes));

  using CreateFn = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateFn>(dlsym(libjvm_handle_, "JNI_CreateJavaVM"));
  JavaVMInitArgs args = {};
  args.version = kJniVersion;
  options->Construct(&args);
  args.ignoreUnrecognized = JNI_FALSE;

  // The creation is queued before the thread starts, so that the thread finds it at once instead
  // of going to sleep on the empty queue and being woken.
  thread::Promise<JavaVM*> promise;
  thread::Future<JavaVM*> future = promise.GetFuture();
  Schedule([create, &args, promise]() mutable {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    // Only now: the records of the JVM's discovery and loading above may go to standard error.
    RestoreSigpipe();
    if (create != nullptr && create(&vm, reinterpret_cast<void**>(&env), &args) >= 0) {
      SetThreadLocalJniEnv(env);
    } else {
      vm = nullptr;
    }
    promise.Set(vm);
  });

  free(vm_thread_);
  vm_thread_ = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
  CHECK(vm_thread_ != nullptr) << "failed malloc: " << strerror(errno);
  int status = CreateVmThread(stack_size);
  if (status != 0) {
    // A stack the system cannot give (-Xss100g): the JVM, started on a stack of its default
    // size, refuses the option with its own message or runs with it, as under java.
    const uint64_t fallback = AdjustForTls(ExtractVmDefaultStackSize());
    LOG(WARNING) << "Could not create the VM thread with a stack of " << stack_size
                 << " bytes: " << strerror(status) << "; trying " << fallback << " bytes";
    status = CreateVmThread(fallback);
  }
  CHECK(status == 0) << "failed to create thread: " << strerror(status);

  JavaVM* vm = future.Get();
  if (vm == nullptr) {
    // The thread stays idle; the caller ends the process.
    return JniResult::kCreateFailed;
  }
  vm_.store(vm, std::memory_order_release);
  return 0;
}

int LauncherImpl::CreateVmThread(uint64_t stack_size) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, stack_size);
  CHECK(status == 0) << "failed to set stack size: " << strerror(status);
  // The thread gets a stack mapped here, with a guard page below it as the library's own stacks
  // have. A thread on a stack of its own ends without the library handing the stack's touched
  // pages back to the kernel, a costly call that the end of the process makes needless. Without
  // the mapping the library allocates the stack as before.
  void* mapping = MAP_FAILED;
  const size_t guard = static_cast<size_t>(getpagesize());
  if (vm_stack_ == nullptr) {
    mapping = mmap(nullptr, stack_size + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping != MAP_FAILED &&
        (mprotect(mapping, guard, PROT_NONE) != 0 ||
         pthread_attr_setstack(&attributes, static_cast<char*>(mapping) + guard, stack_size) !=
             0)) {
      munmap(mapping, stack_size + guard);
      mapping = MAP_FAILED;
    }
  }
  status = pthread_create(vm_thread_, &attributes, &LauncherImpl::VmThreadRoutine, this);
  pthread_attr_destroy(&attributes);
  if (mapping != MAP_FAILED) {
    if (status == 0) {
      vm_stack_ = mapping;
      vm_stack_bytes_ = stack_size + guard;
    } else {
      munmap(mapping, stack_size + guard);
    }
  }
  return status;
}

JniResult LauncherImpl::InvokeInVmThread(const JniFunction& fn) {
  core::MutexLock lock(&mu_);
  JavaVM* vm = vm_.load(std::memory_order_acquire);
  CHECK(vm != nullptr) << "vm must not be null";
  thread::Promise<JniResult> promise;
  thread::Future<JniResult> future = promise.GetFuture();
  Schedule([vm, &fn, promise]() mutable {
    JniResult result;
    JNIEnv* env = nullptr;
    jint status = vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion);
    if (status == JNI_EDETACHED) {
      status = vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
      if (status == JNI_OK) SetThreadLocalJniEnv(env);
    }
    if (status != JNI_OK) {
      SetThreadLocalJniEnv(nullptr);
      result.status = JniResult::kNoEnv;
      promise.Set(std::move(result));
      return;
    }
    // Looked up while the heap has room, before `fn` may fill it.
    jclass out_of_memory = env->FindClass("java/lang/OutOfMemoryError");
    if (out_of_memory == nullptr) env->ExceptionClear();
    result.value = fn(env);
    const bool thrown = env->ExceptionCheck();
    if (thrown) result.message = PendingExceptionClassName(env, out_of_memory);
    if (out_of_memory != nullptr) env->DeleteLocalRef(out_of_memory);
    if (thrown) {
      // The thread leaves the JVM with the exception pending, as `java`'s main thread does: the
      // JVM hands it to the thread's uncaught-exception handler, whose default prints it through
      // System.err (the program's handler and stream if it set its own).
      result.status = JniResult::kJavaException;
      SetThreadLocalJniEnv(nullptr);
      if (vm->DetachCurrentThread() != JNI_OK) LOG(ERROR) << "Could not detach main thread.";
    }
    promise.Set(std::move(result));
  });
  return future.Get();
}

void LauncherImpl::Shutdown() {
  core::MutexLock lock(&mu_);
  JavaVM* vm = vm_.load(std::memory_order_acquire);
  if (vm == nullptr && !running_.load(std::memory_order_acquire)) {
    LOG(WARNING) << "JVM shutdown requested multiple times";
    return;
  }
  CHECK(vm != nullptr) << "vm must not be null";
  // The calling thread leaves the JVM first, so that DestroyJavaVM does not wait for it.
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_EDETACHED) {
    vm->DetachCurrentThread();
  }
  vm_ending_.store(true, std::memory_order_release);
  std::atomic<bool>* running = &running_;
  Schedule([vm, running] {
    SetThreadLocalJniEnv(nullptr);
    if (vm->DetachCurrentThread() != JNI_OK) LOG(ERROR) << "Could not detach main thread.";
    vm->DestroyJavaVM();
    running->store(false, std::memory_order_release);
  });
  CHECK(vm_thread_ != nullptr);
  pthread_join(*vm_thread_, nullptr);
  free(vm_thread_);
  vm_thread_ = nullptr;
  {
    core::MutexLock stop(&ahs_mu_);
    ahs_stopping_ = true;
  }
  if (ahs_thread_ != nullptr) {
    pthread_join(*ahs_thread_, nullptr);
    free(ahs_thread_);
    ahs_thread_ = nullptr;
  }
  vm_.store(nullptr, std::memory_order_release);
  CHECK(libjvm_handle_ != nullptr);
  dlclose(libjvm_handle_);
  libjvm_handle_ = nullptr;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
