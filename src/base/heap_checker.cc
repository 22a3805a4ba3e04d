/*
 * Finds heap objects that the program can no longer reach and ends the process if the
 * whole-program check reports leaks. Hooks installed as early as the first allocation record
 * allocations and frees in heap_profile; InternalInitStart later either turns the checker off or
 * creates the main checker and registers the exit check. At exit DoMainHeapCheck claims the
 * pending check once and runs it through DoNoLeaks, which sets live objects aside and reports the
 * rest. heap_checker_lock guards the shared state, and since the hooks take it, code holding it
 * must not call malloc or free.
 */
#include "base/heap_checker.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/build_data.h"
#include "base/internal/heap_checker_state.h"
#include "base/internal/startup_hooks.h"
#include "base/memory_region_map.h"
#include "base/process_state.h"
#include "base/proc_maps.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/malloc_hook_platform.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/leak_check.h"
#include "core/debugging/symbolize.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/internal/program_name.h"
#include "core/flags/reflection.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"

namespace hc = base::internal::heapcheck;

namespace {
void OnHeapCheckFlagUpdate();
void OnIgnoreGlobalLiveFlagUpdate();
}  // namespace

// Unset and false both leave checking off. The hooks go in earlier, on finding the text
// "--heap_check=" in the command line, so "--heap_check=false" first installs them and
// InternalInitStart then takes them out.
CORE_FLAG(std::optional<bool>, heap_check, std::nullopt,
          "Enables/disables the heap leak checking over the whole executable.Should be *early* in "
          "the command-line. By default heap leak checking is disabled.")
    .OnUpdate(&OnHeapCheckFlagUpdate);
// False makes the main checker take a snapshot when it is constructed, which DoNoLeaks passes to
// NonLiveSnapshot; true leaves that snapshot null.
CORE_FLAG(bool, heap_check_before_constructors, true,
          "If overall heap check is to start before global constructors or right after "
          "InitVornel()");
// Picks which of two exit paths does the check: false leaves it to the atexit handler, true to
// HeapLeakCheckerAfterDestructors.
CORE_FLAG(bool, heap_check_after_destructors, false,
          "If overall heap check is to end after global destructors or right after all "
          "REGISTER_HEAPCHECK_CLEANUP's");
CORE_FLAG(bool, heap_check_ignore_global_live, true,
          "If overall heap check is to ignore heap objects reachable from the global data")
    .OnUpdate(&OnIgnoreGlobalLiveFlagUpdate);
CORE_FLAG(bool, heap_check_identify_leaks, false,
          "If heap check should generate the addresses of the leaked objects in the memory leak "
          "profiles.  This may be useful in tracking down leaks where only a small fraction of "
          "objects allocated at the same stack trace are leaked.");
CORE_FLAG(bool, heap_check_ignore_thread_live, true,
          "If set to true, objects reachable from thread stacks and registers are not reported as "
          "leaks");
CORE_FLAG(int64_t, heap_check_max_pointer_offset, 2048,
          "Largest pointer offset for which we traverse pointers going inside of heap allocated "
          "objects. Set to -1 to use the actual largest heap object size.");
CORE_FLAG(bool, heap_check_run_under_gdb, false,
          "If false, turns off heap-checking library when running under gdb (normally, set to "
          "'true' only when debugging the heap-checker)");
CORE_FLAG(int, heap_check_delay_seconds, 0,
          "Number of seconds to delay on-exit heap checking. If you set this flag, you may also "
          "want to set exit_timeout_seconds in order to avoid exit timeouts.\nNOTE: This flag is "
          "to be used only to help diagnose issues where it is suspected that the heap checker is "
          "reporting false leaks that will disappear if the heap checker delays its checks. "
          "Report any such issues to the heap-checker maintainer(s).");

// The launcher's switch; absent, the checker is never turned off by it.
extern "C" int __lsan_is_turned_off() __attribute__((weak));

// Forces this unit, and with it the strong forms of the core library's weak checker hooks, into
// every program that links the runtime.
extern "C" void VornelRuntimeHeapCheckerLinked() {}

namespace base {
namespace internal {
namespace heapcheck {

core::base_internal::LowLevelAlloc::Arena* Allocator::arena_ = nullptr;
// Counts blocks handed out and not yet freed, so that DoNoLeaks and TurnItselfOffLocked can detect
// leaks of the checker's own. It is not atomic, so calls to Allocate and Free must be serialized
// by the caller.
int Allocator::alloc_count_ = 0;

void Allocator::Init() {
  RAW_CHECK(arena_ == nullptr, "");
  arena_ = core::base_internal::LowLevelAlloc::NewArena(0);
}

// Serves the checker's own data from a private arena, because it is called with heap_checker_lock
// held and a malloc there would enter NewHook and wait for the same lock for ever. A failed
// allocation returns null and is not counted.
void* Allocator::Allocate(size_t n) {
  RAW_CHECK(arena_ != nullptr, "");
  void* p = core::base_internal::LowLevelAlloc::AllocWithArena(n, arena_);
  if (p != nullptr) alloc_count_++;
  return p;
}

void Allocator::Free(void* p) {
  if (p == nullptr) return;
  alloc_count_--;
  core::base_internal::LowLevelAlloc::Free(p);
}

// Constant initialization makes the lock usable before constructors have run, which the hooks need
// as they may be called that early. The lock is not reentrant.
constinit core::base_internal::SpinLock heap_checker_lock;
bool heap_checker_on = false;
bool constructor_heap_profiling = false;
HeapProfileTable* heap_profile = nullptr;
size_t max_heap_object_size = 0;
// The bounds start as an empty range, so the first allocation sets both. For example, 32 bytes at
// 0x1000 give 0x1000 to 0x1020; 16 bytes at 0x800 then lower the minimum to 0x800 and leave the
// maximum alone. Frees do not shrink the range.
uintptr_t min_heap_address = ~uintptr_t{0};
uintptr_t max_heap_address = 0;
IgnoredObjectsSet* ignored_objects = nullptr;
DisabledRangeMap* disabled_ranges = nullptr;
GlobalRegionCallerRangeMap* global_region_caller_ranges = nullptr;
bool g_heap_check_is_enabled = false;
bool g_heap_check_ignore_global_live = true;

}  // namespace heapcheck
}  // namespace internal

namespace heapcheck {
// The whole-program check is still to be done.
bool do_main_heap_check = false;
}  // namespace heapcheck
}  // namespace base

namespace {
// The calling thread's disable counter (core::LeakCheckDisabler).
thread_local int32_t thread_disable_counter = 0;
}  // namespace

namespace base {
namespace internal {
namespace heapcheck {

using core::base_internal::MallocHook;
using core::base_internal::SpinLockHolder;

// The allocation hooks: every allocation is recorded with its stack, every free removes it.
void NewHook(const MallocHook::NewInfo& info) {
  const void* ptr = info.ptr;
  if (ptr == nullptr) return;
  const size_t size = info.requested_size;
  const bool ignore = thread_disable_counter > 0;
  const void* stack[HeapProfileTable::kMaxStackDepth];
  const int depth = HeapProfileTable::GetCallerStackTrace(0, stack);
  SpinLockHolder l(&heap_checker_lock);
  if (size > max_heap_object_size) max_heap_object_size = size;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
  if (addr < min_heap_address) min_heap_address = addr;
  if (addr + size > max_heap_address) max_heap_address = addr + size;
  // The size and address bounds are updated even when recording is off. heap_profile may be
  // touched only past this test, since it is null while the checker is off.
  if (!heap_checker_on) return;
  heap_profile->RecordAlloc(ptr, size, depth, stack);
  if (ignore) heap_profile->MarkAsIgnored(ptr);
}

void DeleteHook(const MallocHook::DeleteInfo& info) {
  const void* ptr = info.ptr;
  if (ptr == nullptr) return;
  SpinLockHolder l(&heap_checker_lock);
  if (!heap_checker_on) return;
  // A freed object must leave the ignored set too, or a later object at the same address could be
  // taken for it. The lookup has to come before RecordFree, which drops the record that supplies
  // start and size.
  if (ignored_objects != nullptr) {
    const void* start;
    size_t size;
    if (heap_profile->FindInsideAlloc(ptr, max_heap_object_size, &start, &size)) {
      ignored_objects->erase(AllocObject{start, size, HeapLeakChecker::HEAP_OBJECT});
    }
  }
  heap_profile->RecordFree(ptr);
}

}  // namespace heapcheck
}  // namespace internal
}  // namespace base

namespace {

using core::base_internal::MallocHook;
using core::base_internal::SpinLockHolder;
using hc::heap_checker_lock;

bool internal_init_start_has_run = false;
bool has_called_before_constructors = false;
HeapLeakChecker* main_heap_checker = nullptr;
char* profile_name_prefix = nullptr;
int heap_checker_info_level = 0;

// Its destruction, among the static destructors at exit, runs the check that waits for them.
HeapLeakCheckerGlobalPrePost heap_leak_checker_global_prepost;

constexpr int kCmdlineBytes = 8191;
constexpr long kAfterDestructorsPauseNanos = 500 * 1000 * 1000;

void OnHeapCheckFlagUpdate() {
  const std::optional<bool> v = core::GetFlag(FLAGS_heap_check);
  hc::g_heap_check_is_enabled = v.has_value() && *v;
}

void OnIgnoreGlobalLiveFlagUpdate() {
  hc::g_heap_check_ignore_global_live = core::GetFlag(FLAGS_heap_check_ignore_global_live);
}

// The symbol is weak, so its address is null when nothing defines it and must be tested before the
// call.
bool LsanIsTurnedOff() { return __lsan_is_turned_off != nullptr && __lsan_is_turned_off() != 0; }

void HeapCheckSleep(long seconds, long nanos) {
  timespec ts{seconds, nanos};
  // When a signal interrupts nanosleep, it writes the unslept time back into ts, so the loop
  // sleeps only the rest: a 5 second wait interrupted after 2 goes on for 3. Any other error ends
  // the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Informational messages at the checker's verbosity.
#define HEAP_CHECKER_INFO(...)                           \
  do {                                                   \
    if (heap_checker_info_level == 0) RAW_LOG(INFO, __VA_ARGS__); \
  } while (0)

// The checker's lock across fork (its rank in fork_locks.h): the allocation hooks hold it, so a
// child made while another thread records an allocation would find it held for ever.
void LockHeapCheckerBeforeFork() { heap_checker_lock.Lock(); }
void UnlockHeapCheckerAfterFork() { heap_checker_lock.Unlock(); }

void BeforeConstructorsLocked() {
  using hc::DeleteHook;
  using hc::NewHook;
  RAW_CHECK(!hc::constructor_heap_profiling, "BeforeConstructorsLocked called multiple times");
  core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kHeapChecker,
                                         &LockHeapCheckerBeforeFork, &UnlockHeapCheckerAfterFork,
                                         &UnlockHeapCheckerAfterFork);
  RAW_CHECK(MallocHook::AddNewHook(&NewHook), "");
  RAW_CHECK(MallocHook::AddDeleteHook(&DeleteHook), "");
  if (HeapLeakChecker_BeSilent()) heap_checker_info_level = 1;
  hc::constructor_heap_profiling = true;
  MemoryRegionMap::Init(1);
  hc::Allocator::Init();
  RAW_CHECK(hc::heap_profile == nullptr, "");
  hc::heap_profile =
      hc::NewInArena<HeapProfileTable>(&hc::Allocator::Allocate, &hc::Allocator::Free);
  // Set last, once the table exists. The hooks are already installed by now, but one that fires in
  // another thread waits for the lock the caller holds, so it cannot see a half-built state.
  hc::heap_checker_on = true;
}

// Whether the process's command line holds "--heap_check=", read with raw system calls only.
bool CommandLineAsksForHeapCheck() {
  // The buffer is on the stack because this can run inside the first allocation with
  // heap_checker_lock held, where allocating would lead back to the same lock.
  char cmdline[kCmdlineBytes + 1];
  size_t total = 0;
  const int fd = static_cast<int>(syscall(SYS_open, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (fd >= 0) {
    // A read may return only part of the data, so reading goes on until end of file, an error or a
    // full buffer. An option beyond kCmdlineBytes is not seen.
    while (total < kCmdlineBytes) {
      const long n = syscall(SYS_read, fd, cmdline + total, kCmdlineBytes - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    syscall(SYS_close, fd);
  }
  static constexpr char kOption[] = "--heap_check=";
  // Arguments are separated by NUL bytes, at which strstr would stop, so the search goes by
  // length. The "=" keeps "--heap_check_ignore_global_live" from matching. If the open failed,
  // total is 0 and nothing is found.
  return memmem(cmdline, total, kOption, sizeof(kOption) - 1) != nullptr;
}

// The directory for profile files.
std::string HeapProfileDirectory() {
  // The test_tmpdir flag counts only when neither of these variables is set. Otherwise, or without
  // such a flag, the directory variables are tried in order, then the fixed path.
  if (getenv("TESK_TASK_HANDLE") == nullptr && getenv("UNITTEST_ON_TESK") == nullptr) {
    core::CommandLineFlag* flag = core::FindCommandLineFlag("test_tmpdir");
    if (flag != nullptr && !flag->IsRetired()) return flag->CurrentValue();
  }
  for (const char* name : {"VORNEL_LOG_DIR", "TEST_TMPDIR"}) {
    const char* dir = getenv(name);
    if (dir != nullptr) return dir;
  }
  return "/export/hda3/tmp";
}

void PrintPprofSuggestion(const char* profile_file) {
  const std::string_view target = BuildData::BuildTarget();
  std::string program(target);
  // A target that is not an absolute path is taken relative to the build directory: directory /b
  // and target x/y give /b/x/y.
  if (target.empty() || target[0] != '/') {
    program = std::string(BuildData::BuildDir()) + "/" + std::string(target);
  }
  std::string command_prefix;
  std::string profile_path = profile_file;
  std::string hint;
  static constexpr char kRemoteIntro[] =
      "This program is being executed remotely and therefore the pprof\n"
      "command printed above will not work.  Either run this program\n"
      "locally, or adjust the pprof command as follows to allow it to\n"
      "work on your local machine:\n";
  if (getenv("VORNEL_REMOTE_TEST_RUNNER") != nullptr) {
    hint = std::string(kRemoteIntro) +
           "The test runner has already fetched the heap profile file; edit the command line\n"
           "above to point at the fetched copy.\n";
  } else if (getenv("UNITTEST_ON_TESK") != nullptr) {
    hint = std::string(kRemoteIntro) +
           "Rerun the test through the build tool so that it fetches the test's temporary heap\n"
           "files as an archive, extract the \".heap-end\" file from it and point the command\n"
           "above at it. Symbol resolution of shared libraries is broken that way, so running\n"
           "the test locally is preferable.\n";
  } else if (const char* task = getenv("TESK_TASK_HANDLE"); task != nullptr) {
    const char* base_name = strrchr(profile_file, '/');
    base_name = base_name == nullptr ? profile_file : base_name + 1;
    // The array starts zeroed and gethostname is given one byte less than its size, so the name
    // stays terminated even when it is cut short.
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    command_prefix = std::string("tesk copy ") + host + ":" + task + ":" + base_name + " /tmp/" +
                     base_name + " && ";
    profile_path = std::string("/tmp/") + base_name;
  }
  RAW_LOG(WARNING,
          "\n\nIf the preceding stack traces are not enough to find the leaks, try running THIS "
          "shell command:\n\n%s%s --inuse_objects --lines --web  --edgefraction=1e-10 "
          "--nodefraction=1e-10 %s \"%s\" \n\n%sIf you are still puzzled about why the leaks are "
          "there, try rerunning this program with --heap_check_max_pointer_offset=-1\nIf the leak "
          "report occurs in a small fraction of runs, try running with --max_free_queue_size of "
          "few hundred MB it might help find leaks more repeatably\n",
          command_prefix.c_str(), "/usr/bin/pprof", program.c_str(), profile_path.c_str(),
          hint.c_str());
}

}  // namespace

extern "C" bool HeapLeakChecker_LikelyNeed() { return false; }
extern "C" bool HeapLeakChecker_BeSilent() { return false; }

// Makes its decision once, however many calls reach it. The mark is set before the decision, so a
// process that did not ask for checking on the first call cannot have the hooks installed by a
// later one.
extern "C" void HeapLeakChecker_BeforeConstructors() {
  SpinLockHolder l(&heap_checker_lock);
  if (has_called_before_constructors) return;
  has_called_before_constructors = true;
  if (core::HaveLeakSanitizer()) return;
  if (CommandLineAsksForHeapCheck()) {
    HeapLeakChecker_LikelyNeed();
    BeforeConstructorsLocked();
  } else if (HeapLeakChecker_LikelyNeed()) {
    BeforeConstructorsLocked();
  }
}

extern "C" void MallocHook_InitAtFirstAllocation_HeapLeakChecker() {
  HeapLeakChecker_BeforeConstructors();
}

// The caller must hold heap_checker_lock. If the hooks were never installed, only the enabled flag
// is cleared. Otherwise this may run just once, because constructor_heap_profiling stays true and
// a second call would fail the check of heap_checker_on.
void HeapLeakChecker::TurnItselfOffLocked() {
  using hc::DeleteHook;
  using hc::NewHook;
  hc::g_heap_check_is_enabled = false;
  if (!hc::constructor_heap_profiling) return;
  RAW_CHECK(hc::heap_checker_on, "");
  HEAP_CHECKER_INFO("Turning heap leak checking off");
  // Cleared under the same hold of the lock that deletes the table. A hook already running in
  // another thread gets the lock afterwards, finds the checker off and returns without using the
  // deleted table.
  hc::heap_checker_on = false;
  RAW_CHECK(MallocHook::RemoveNewHook(&NewHook), "");
  RAW_CHECK(MallocHook::RemoveDeleteHook(&DeleteHook), "");
  hc::DeleteAndNull(&hc::heap_profile);
  if (hc::ignored_objects != nullptr) hc::DeleteAndNull(&hc::ignored_objects);
  if (hc::disabled_ranges != nullptr) hc::DeleteAndNull(&hc::disabled_ranges);
  if (hc::global_region_caller_ranges != nullptr) {
    hc::DeleteAndNull(&hc::global_region_caller_ranges);
  }
  // The tables above have to be freed first: an arena with live blocks cannot be deleted, and a
  // count other than zero means that the checker itself leaked.
  if (!core::base_internal::LowLevelAlloc::DeleteArena(hc::Allocator::arena_) ||
      hc::Allocator::alloc_count_ != 0) {
    RAW_LOG(FATAL, "Internal heap checker leak of %d objects", hc::Allocator::alloc_count_);
  }
  hc::Allocator::arena_ = nullptr;
  MemoryRegionMap::Shutdown();
  RAW_CHECK(!hc::heap_checker_on, "");
}

bool HeapLeakChecker::IsActive() {
  SpinLockHolder l(&heap_checker_lock);
  return hc::heap_checker_on;
}

// Decides at start-up whether checking stays on, then sets up the main checker and the exit check.
// The lock is taken in separate short blocks because steps between them, such as building strings
// or calling new, can allocate and so enter NewHook, which takes the same lock.
void HeapLeakChecker::InternalInitStart() {
  {
    SpinLockHolder l(&heap_checker_lock);
    RAW_CHECK(!internal_init_start_has_run,
              "Heap-check constructor called twice.  Perhaps you both linked in the heap checker, "
              "and also used LD_PRELOAD to load it?");
    internal_init_start_has_run = true;
    if (!hc::g_heap_check_is_enabled) {
      TurnItselfOffLocked();
      return;
    }
  }
  if (!core::GetFlag(FLAGS_heap_check_run_under_gdb) && IsDebuggerAttached()) {
    RAW_LOG(WARNING, "Someone is ptrace()ing us; will turn itself off");
    SpinLockHolder l(&heap_checker_lock);
    TurnItselfOffLocked();
    return;
  }
  {
    SpinLockHolder l(&heap_checker_lock);
    // Checking is wanted but the hooks were never installed, so the allocations made until now are
    // unrecorded and the process stops instead of giving a partial result.
    if (!hc::constructor_heap_profiling) {
      RAW_LOG(FATAL,
              "Can not start so late. You have to enable heap checking with --heap_check=true "
              "*early* (in the first 4Kb) on the command line or via a dependency on "
              "//base:heapcheck.The leak checking mode can be changed via "
              "HeakLeakChecker::SetEnabled before InitVornel() is called.");
    }
    hc::heap_checker_on = true;
    if (UseProcMapsLocked(DISABLE_LIBRARY_ALLOCS) != PROC_MAPS_USED) {
      TurnItselfOffLocked();
      return;
    }
  }

  // The profile file prefix: directory, program name and process id.
  {
    char pid_text[32];
    snprintf(pid_text, sizeof(pid_text), ".%d", static_cast<int>(getpid()));
    // Built before the lock is taken, since the string may allocate, then copied into the arena so
    // that the prefix outlives this block. Directory /d, program p and process 123 give
    // "/d/p.123".
    const std::string prefix = HeapProfileDirectory() + "/" +
                               core::flags_internal::ShortProgramInvocationName() + pid_text;
    SpinLockHolder l(&heap_checker_lock);
    profile_name_prefix = static_cast<char*>(hc::Allocator::Allocate(prefix.size() + 1));
    memcpy(profile_name_prefix, prefix.c_str(), prefix.size() + 1);
  }

  // Self-test: our own allocation must be recorded.
  {
    // The volatile pointers keep the compiler from removing the otherwise unused malloc and free
    // pair, which would leave nothing to look up. The block is released after the lock is dropped
    // because DeleteHook takes it.
    void* (*volatile allocate)(size_t) = &malloc;
    void (*volatile release)(void*) = &free;
    void* test_str = allocate(5);
    {
      SpinLockHolder l(&heap_checker_lock);
      size_t size;
      RAW_CHECK(hc::heap_profile->FindAlloc(test_str, &size), "our own new/delete not linked?");
    }
    release(test_str);
  }

  // Exit handlers and static destructors run in reverse order of registration, so static objects
  // fully constructed before this call are still alive during the check.
  atexit(&HeapLeakChecker::RunHeapCleanupsAndMaybeLeakCheck);

  HeapLeakChecker* main_checker = new HeapLeakChecker();
  {
    SpinLockHolder l(&heap_checker_lock);
    main_heap_checker = main_checker;
    // Set only with the main checker in place, so an exit before this point returns from
    // DoMainHeapCheck without a check.
    base::heapcheck::do_main_heap_check = true;
  }
  {
    SpinLockHolder l(&heap_checker_lock);
    RAW_CHECK(hc::heap_checker_on && hc::constructor_heap_profiling,
              "Leak checking is expected to be fully turned on now");
  }
  core::CommandLineFlag* free_queue = core::FindCommandLineFlag("max_free_queue_size");
  // Replaces the value only while it equals the default, so a different setting chosen by the user
  // stays. 104857600 is 100 * 1024 * 1024.
  if (free_queue != nullptr && free_queue->CurrentValue() == free_queue->DefaultValue()) {
    std::string error;
    free_queue->ParseFrom("104857600", &error);
  }
}

HeapLeakChecker::HeapLeakChecker() : symbolize_(&core::Symbolize) {
  Create("_main_", !core::GetFlag(FLAGS_heap_check_before_constructors));
}

// If checking is off, name_ stays null, by which DoNoLeaks later recognizes a checker that was
// created inactive.
void HeapLeakChecker::Create(const char* name, bool make_start_snapshot) {
  SpinLockHolder own(&lock_);
  name_ = nullptr;
  start_snapshot_ = nullptr;
  const size_t length = strlen(name);
  // Allocated before heap_checker_lock is taken, because malloc enters NewHook, and then marked as
  // ignored so that the checker's own name is not reported as a leak.
  char* buffer = static_cast<char*>(malloc(length + 1));
  DoIgnoreObject(buffer);
  bool active = false;
  {
    SpinLockHolder l(&heap_checker_lock);
    MemoryRegionMap::Lock();
    if (hc::heap_checker_on && profile_name_prefix != nullptr) {
      memcpy(buffer, name, length + 1);
      name_ = buffer;
      if (make_start_snapshot) start_snapshot_ = hc::heap_profile->TakeSnapshot();
      active = true;
    } else {
      RAW_LOG(WARNING, "Heap checker is not active, hence checker \"%s\" will do nothing!", name);
      RAW_LOG(WARNING,
              "To activate depend on //base:heapcheck or specify --heap_check=<mode> on the "
              "command line or define HEAPCHECK=<mode> in the environment.");
    }
    MemoryRegionMap::Unlock();
  }
  // Freed only after the lock is released, since DeleteHook takes it.
  if (!active) free(buffer);
}

void HeapLeakChecker::DoIgnoreObject(const void* ptr) {
  SpinLockHolder l(&heap_checker_lock);
  if (!hc::heap_checker_on) return;
  const void* start;
  size_t size;
  // ptr may point into the middle of an object; the set stores the start and size of the whole
  // object. No recorded object is larger than max_heap_object_size, so an enclosing one cannot
  // begin further back than that.
  if (!hc::heap_profile->FindInsideAlloc(ptr, hc::max_heap_object_size, &start, &size)) {
    RAW_LOG(ERROR, "No live heap object at %p to ignore", ptr);
    return;
  }
  if (hc::ignored_objects == nullptr) hc::ignored_objects = hc::NewInArena<hc::IgnoredObjectsSet>();
  if (!hc::ignored_objects->insert(hc::AllocObject{start, size, HEAP_OBJECT}).second) {
    if (heap_checker_info_level == 0) RAW_LOG(INFO, "Object at %p has already been added", ptr);
  }
}

// Returns true when nothing leaked and also when no check could be made, because the checker is
// off or the process maps could not be used. Locks are taken in the order lock_,
// heap_checker_lock, MemoryRegionMap's lock, as in Create; keep that order to avoid deadlock.
bool HeapLeakChecker::DoNoLeaks() {
  SpinLockHolder own(&lock_);
  char* profile_file = nullptr;
  HeapProfileTable::Snapshot* leaks = nullptr;
  {
    heap_checker_lock.Lock();
    if (!hc::heap_checker_on) {
      if (name_ != nullptr) {
        RAW_LOG(WARNING,
                "Heap leak checker got turned off after checker \"%s\" has been created, no leak "
                "check is being done for it!",
                name_);
      }
      heap_checker_lock.Unlock();
      return true;
    }
    if (hc::global_region_caller_ranges != nullptr) {
      hc::DeleteAndNull(&hc::global_region_caller_ranges);
    }
    if (UseProcMapsLocked(DISABLE_LIBRARY_ALLOCS) != PROC_MAPS_USED) {
      RAW_LOG(ERROR,
              "Something broke in /proc/self/maps while this process was running; reporting no "
              "leaks");
      heap_checker_lock.Unlock();
      return true;
    }
    // Taken after the maps are read, so that arena blocks kept by that step do not count as a
    // leak. The comparison is made only when no leaks are found, as otherwise profile_file is
    // still allocated.
    const int alloc_count_before = hc::Allocator::alloc_count_;
    if (name_ == nullptr) {
      RAW_LOG(FATAL,
              "Heap leak checker must not be turned on after construction of a HeapLeakChecker");
    }
    MemoryRegionMap::Lock();
    int stack_top_marker = 0;
    IgnoreAllLiveObjectsLocked(&stack_top_marker);
    leaks = hc::heap_profile->NonLiveSnapshot(start_snapshot_);
    if (leaks->Empty()) {
      hc::heap_profile->ReleaseSnapshot(leaks);
      leaks = nullptr;
      if (hc::Allocator::alloc_count_ != alloc_count_before) {
        RAW_LOG(FATAL, "Internal HeapChecker leak of %d objects ; %d -> %d",
                hc::Allocator::alloc_count_ - alloc_count_before, alloc_count_before,
                hc::Allocator::alloc_count_);
      }
    } else {
      // The 6 covers "." (1), "-end" (4) and the terminating NUL (1). With prefix "/d/p.123", name
      // "_main_" and an extension of, say, ".heap", the size is 8 + 6 + 5 + 6 = 25, for 24
      // characters and the NUL.
      const size_t size = strlen(profile_name_prefix) + strlen(name_) +
                          strlen(HeapProfileTable::kFileExt) + 6;
      profile_file = static_cast<char*>(hc::Allocator::Allocate(size));
      snprintf(profile_file, size, "%s.%s-end%s", profile_name_prefix, name_,
               HeapProfileTable::kFileExt);
    }
    MemoryRegionMap::Unlock();
    heap_checker_lock.Unlock();
  }

  if (leaks == nullptr) {
    if (core::GetFlag(FLAGS_heap_check_max_pointer_offset) == -1) {
      RAW_LOG(WARNING,
              "Found no leaks without max_pointer_offset restriction: it's possible that the "
              "default value of heap_check_max_pointer_offset flag is too low. Do you use "
              "pointers with larger than that offsets pointing in the middle of heap-allocated "
              "objects?");
    }
    HeapProfileTable::Stats t;
    {
      SpinLockHolder l(&heap_checker_lock);
      t = hc::heap_profile->totals();
    }
    // Objects still allocated are allocations minus frees: 1000 and 400 give 600.
    HEAP_CHECKER_INFO(
        "No leaks found for check \"%s\" (but no 100%% guarantee that there aren't any): found "
        "%ld reachable heap objects of %ld bytes",
        name_, static_cast<long>(t.alloc_count - t.free_count),
        static_cast<long>(t.alloc_bytes - t.free_bytes));
    return true;
  }

  // Reporting runs without heap_checker_lock because symbolizing and building strings may
  // allocate. The lock is taken again below to release the snapshot and the file name.
  leaks->ReportLeaks(symbolize_, name_, profile_file);
  if (core::GetFlag(FLAGS_heap_check_identify_leaks)) leaks->ReportIndividualObjects();
  PrintPprofSuggestion(profile_file);
  {
    SpinLockHolder l(&heap_checker_lock);
    hc::heap_profile->ReleaseSnapshot(leaks);
    hc::Allocator::Free(profile_file);
  }
  return false;
}

bool HeapLeakChecker::NoGlobalLeaks() {
  HeapLeakChecker* main_checker;
  {
    SpinLockHolder l(&heap_checker_lock);
    // Copied so that the lock can be dropped before DoNoLeaks, which takes it itself. With no main
    // checker there is nothing to check and the answer is true.
    main_checker = main_heap_checker;
  }
  return main_checker == nullptr || main_checker->DoNoLeaks();
}

// Returns true only if the check was carried through without reporting leaks. False means that it
// was no longer pending or that the launcher's switch turned it off. With leaks it does not
// return, since the process ends.
bool HeapLeakChecker::DoMainHeapCheck() {
  const int delay = core::GetFlag(FLAGS_heap_check_delay_seconds);
  if (delay > 0) HeapCheckSleep(delay, 0);
  {
    SpinLockHolder l(&heap_checker_lock);
    const bool pending = base::heapcheck::do_main_heap_check;
    // Reading and clearing the mark under one hold of the lock lets a single caller go on, even if
    // two arrive together.
    base::heapcheck::do_main_heap_check = false;
    if (!pending) return false;
  }
  if (LsanIsTurnedOff()) return false;
  HEAP_CHECKER_INFO("HeapChecker started...");
  if (!NoGlobalLeaks()) {
    if (core::GetFlag(FLAGS_heap_check_identify_leaks)) {
      if (getenv("VORNEL_DEBUG_ON_FAILURE") != nullptr) {
        RAW_LOG(FATAL, "Whole-program memory leaks found.");
      }
      LOG(ERROR) << "Whole-program memory leaks found."
                 << "\nTo inspect leaked objects, use:\n  sudo sysctl -w "
                    "kernel.yama.ptrace_scope=0\n  trusk run -c dbg "
                 << BuildData::TargetName()
                 << " --dynamic_mode=off --test_env=VORNEL_DEBUG_ON_FAILURE=gdb\n";
    }
    LOG(ERROR) << "Exiting with error code (instead of crashing) because of whole-program memory "
                  "leaks";
    // The log files get what was logged; nothing else of the exit sequence runs.
    core::log_internal::FlushLogSinks();
    // _exit skips the remaining exit handlers and static destructors, which is why the sinks are
    // flushed explicitly before it.
    _exit(1);
  }
  HEAP_CHECKER_INFO("HeapChecker done.");
  return true;
}

void HeapLeakChecker::RunHeapCleanupsAndMaybeLeakCheck() {
  if (!core::GetFlag(FLAGS_heap_check_after_destructors)) DoMainHeapCheck();
}

namespace base {
namespace internal {
void HeapLeakCheckerAfterDestructors() {
  // The flag has to be tested first: DoMainHeapCheck clears the pending mark, so calling it in the
  // other mode would take the check away from the atexit handler.
  if (core::GetFlag(FLAGS_heap_check_after_destructors) && HeapLeakChecker::DoMainHeapCheck()) {
    HeapCheckSleep(0, kAfterDestructorsPauseNanos);  // lets exiting threads finish their frees
    SpinLockHolder l(&heap_checker_lock);
    RAW_CHECK(!base::heapcheck::do_main_heap_check, "should have done it");
  }
}
}  // namespace internal
}  // namespace base

// The start-up sequence's view of the checker.
bool HeapLeakCheckerIsActive() { return HeapLeakChecker::IsActive(); }
void HeapLeakCheckerInternalInitStart() { HeapLeakChecker::InternalInitStart(); }

// The core library's leak-check interface.
namespace core {
namespace leak_check_internal {

bool HaveLeakSanitizer() { return false; }

// Active means that the whole-program check is still to come, so the answer becomes false once
// DoMainHeapCheck has claimed it, even while allocations are still being recorded.
bool LeakCheckerIsActive() {
  {
    SpinLockHolder l(&heap_checker_lock);
    if (!hc::heap_checker_on || !base::heapcheck::do_main_heap_check) return false;
  }
  return !LsanIsTurnedOff();
}

void DoIgnoreLeak(const void* object) { HeapLeakChecker::DoIgnoreObject(object); }

// Hands out the address of the calling thread's counter so that the matching enable lowers the
// same one. Counting lets disablers nest: two disables and one enable leave 1, and NewHook still
// marks this thread's new objects as ignored.
void DisableLeakChecks(int32_t** counter) {
  *counter = &thread_disable_counter;
  ++thread_disable_counter;
}

void EnableLeakChecks(int32_t* counter) {
  // A null counter or one already at zero is only logged, so an unmatched enable cannot push the
  // count below zero and cancel a later disable.
  if (counter != nullptr && *counter > 0) {
    --*counter;
  } else {
    RAW_LOG(INFO, "Thread disable counter underflow %p : %d", static_cast<void*>(counter),
            counter == nullptr ? 0 : *counter);
  }
}

}  // namespace leak_check_internal
}  // namespace core
