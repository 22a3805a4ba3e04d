/*
 * Keeps a process-wide registry of start-up functions, grouped by a type string and sorted by
 * name, and runs each at most once, after those it depends on. Constructors and dependency
 * declarations fill the table of a type; RunInitializers() and Require() take the registry lock,
 * then the type's run lock, and both end in the recursive RunIfNecessary(). The registry lock is
 * dropped around the registered function, so meanwhile the run count and owner thread keep other
 * threads from running the same type.
 */
#include "base/vornel_initializer.h"

#include <pthread.h>

#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "base/init_vornel_flags.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/internal/globals.h"
#include "core/log/log.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "core/time/time.h"

namespace {

constexpr std::string_view kModuleType = "module";
// A run at least this long is reported at the default verbosity.
constexpr int64_t kSlowInitializerMillis = 101;

// Created on first use, so static constructors in any unit can take the lock whatever order they
// run in, and never destroyed, so it stays usable during process exit.
core::Mutex& TableLock() {
  static core::Mutex* const table_lock = new core::Mutex;
  return *table_lock;
}

// Names of the "module" initialisers whose functions are running now; guarded by TableLock().
std::set<std::string_view>* running_modules = nullptr;

}  // namespace

struct VornelInitializer::InitializerData {
  VornelInitializer* initializer_obj = nullptr;  // null until some registration names it
  std::set<std::string_view> dependencies;       // names that run first, byte-wise
  bool initializer_obj_constructed = false;      // the object's own constructor has run
};

class VornelInitializer::TypeData {
 public:
  explicit TypeData(const char* type) : type_(type) {}

  // The entry of `name`, created when missing; `init` (when not null) must be the only object
  // ever given for that name. Caller holds TableLock().
  InitializerData* GetInitializerData(const char* name, VornelInitializer* init);

  // Runs `init` after its dependencies unless it is done. Caller holds TableLock(), which is
  // released around the function.
  void RunIfNecessary(VornelInitializer* init);

  // The per-type run lock: one thread runs initialisers of a type, and may nest.
  void BeginRun();
  // Caller holds TableLock(). No signal is sent, because waiters in BeginRun() wait on a condition
  // over run_count_.
  void EndRun() { --run_count_; }

  void RunAll();
  VornelInitializer* current() const { return current_; }
  std::map<std::string_view, InitializerData>::iterator Find(std::string_view name) {
    return initializer_by_name_.find(name);
  }

 private:
  // The second half lets the thread that already runs this type enter again, as when an
  // initialiser's function calls Require() on another one.
  static bool RunLockFree(TypeData* data) {
    return data->run_count_ == 0 || pthread_equal(data->run_thread_, pthread_self());
  }

  const char* const type_;
  std::map<std::string_view, InitializerData> initializer_by_name_;
  // Set at the first run and never cleared; registrations after that are logged as late.
  bool has_run_ = false;
  // The innermost initialiser being run, null between runs; it only serves log texts.
  VornelInitializer* current_ = nullptr;
  int run_count_ = 0;
  // Meaningful only while run_count_ is above zero.
  pthread_t run_thread_{};
};

VornelInitializer::TypeData* VornelInitializer::FindTypeData(const char* type, bool create) {
  // The type table, guarded by TableLock() and never freed.
  static auto* const type_table = new std::map<std::string_view, TypeData*>;
  auto it = type_table->find(type);
  if (it != type_table->end()) return it->second;
  if (!create) return nullptr;
  auto* data = new TypeData(type);
  // The key is a view of the caller's characters, so `type` must outlive the table.
  type_table->emplace(type, data);
  return data;
}

VornelInitializer::InitializerData* VornelInitializer::TypeData::GetInitializerData(
    const char* name, VornelInitializer* init) {
  // This only logs. The entry is still made, and a later RunInitializers() or Require() can run
  // it.
  if (has_run_) {
    LOG(ERROR) << "Registering initializer '" << name << "' too late: some initializers of type '"
               << type_ << "' have executed";
  }
  InitializerData* idata = &initializer_by_name_[name];
  if (init != nullptr) {
    // The first non-null object claims the name. A dependency declaration and the constructor may
    // both pass the same object, in either order, but a different address is fatal.
    if (idata->initializer_obj == nullptr) idata->initializer_obj = init;
    CHECK_EQ(idata->initializer_obj, init)
        << "There is more than one initializer with name '" << name << "'";
  }
  return idata;
}

void VornelInitializer::TypeData::BeginRun() {
  // Waits with TableLock() released and holds it again on return, so the running thread can get
  // the lock back and finish.
  TableLock().Await(core::Condition(&RunLockFree, this));
  if (run_count_ == 0) run_thread_ = pthread_self();
  ++run_count_;
}

void VornelInitializer::TypeData::RunIfNecessary(VornelInitializer* init) {
  // With a needing b and b needing a, a is marked active, the recursion enters b and comes back to
  // a, and this check fires. It also fires when a function requires its own initialiser.
  CHECK(!init->is_active_) << ": Cycle involving initializer '" << init->name_ << "'of type "
                           << type_;
  auto it = initializer_by_name_.find(init->name_);
  // A dependency declaration can store the object's address before its constructor has run, so a
  // non-null pointer alone does not prove that function_ is set.
  CHECK(it != initializer_by_name_.end() && it->second.initializer_obj_constructed)
      << ": Wow! We've managed to attempt to run initializer '" << init->name_ << "' of type "
      << type_ << " before it has been registered via "
      << "its global VornelInitializer object constructor execution.";
  if (init->done_) return;
  VLOG(4) << "Initializing  " << type_ << ":" << init->name_;

  init->is_active_ = true;
  // Taken before the dependencies run, so the elapsed time includes theirs: 80 ms in a dependency
  // and 30 ms in the function report as 110 ms.
  const core::Time start = core::Now();
  // Dependencies and nested Require() calls overwrite current_, so each level puts back what it
  // found.
  VornelInitializer* const previous = current_;
  current_ = init;
  has_run_ = true;

  for (std::string_view dep_name : it->second.dependencies) {
    VLOG(4) << "Dependency on " << type_ << ":" << dep_name << " from " << type_ << ":"
            << init->name_;
    auto dep_init = initializer_by_name_.find(dep_name);
    // The entry exists even for an absent unit, since declaring a dependency creates one; the next
    // check tells the two apart.
    CHECK(dep_init != initializer_by_name_.end());
    VornelInitializer* dep = dep_init->second.initializer_obj;
    // A dependency known only by name: its unit is not linked in.
    CHECK(dep != nullptr && dep_init->second.initializer_obj_constructed)
        << ": Wow! We've managed to attempt to run initializer '" << dep_name << "' of type "
        << type_ << " before it has been registered via "
        << "its global VornelInitializer object constructor execution.";
    RunIfNecessary(dep);
  }

  // Compares the text, not the pointers, because kModuleType is a string_view.
  const bool is_module = type_ == kModuleType;
  if (is_module) {
    if (running_modules == nullptr) running_modules = new std::set<std::string_view>;
    // Added only after the dependencies are done, so a module waiting for them is not listed. A
    // nested Require() can put several names here at once.
    running_modules->insert(init->name_);
  }
  // The function may register, require or query, and each of these takes TableLock(), so holding
  // it here would deadlock.
  TableLock().Unlock();
  init->function_();
  TableLock().Lock();
  if (is_module) running_modules->erase(init->name_);

  current_ = previous;
  // Changed under the lock after the function has returned, so done() cannot report true to
  // another thread too early.
  init->done_ = true;
  init->is_active_ = false;

  const int64_t elapsed_ms = core::ToInt64Milliseconds(core::Now() - start);
  // A run of 100 ms stays quiet and one of 101 ms is reported, provided logging is initialised and
  // FLAGS_silent_init is off; otherwise the line goes to verbosity 4.
  const bool report = elapsed_ms >= kSlowInitializerMillis &&
                      core::log_internal::IsInitialized() && !core::GetFlag(FLAGS_silent_init);
  LOG_IF(INFO, report) << "Finished      " << type_ << ":" << init->name_ << " in "
                       << elapsed_ms << " ms";
  if (!report) {
    VLOG(4) << "Finished      " << type_ << ":" << init->name_ << " in " << elapsed_ms << " ms";
  }
}

void VornelInitializer::TypeData::RunAll() {
  // Functions may register more names while this loop runs. Map insertion keeps the iterator
  // valid, and a new name that sorts after the current one is still reached in this pass.
  for (auto& [name, idata] : initializer_by_name_) {
    if (idata.initializer_obj == nullptr) continue;  // known only as a dependency so far
    RunIfNecessary(idata.initializer_obj);
  }
}

VornelInitializer::VornelInitializer(StaticString, const char* type, const char* name,
                                     Function function)
    : type_(type), name_(name), function_(function) {
  core::MutexLock lock(&TableLock());
  TypeData* data = FindTypeData(type, true);
  InitializerData* idata = data->GetInitializerData(name, this);
  // Catches one object constructed twice at the same address, which the pointer comparison in
  // GetInitializerData() lets through.
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << name << "'";
  idata->initializer_obj_constructed = true;
}

void VornelRegisterInitializer(VornelInitializer::StaticString, const char* type,
                               const char* name, VornelInitializer::Function function) {
  // Kept for the process, as the registry that points at it.
  new VornelInitializer(VornelInitializer::StaticString(), type, name, function);
}

VornelInitializer::DependencyRegisterer::DependencyRegisterer(StaticString, const char* type,
                                                              const char* name,
                                                              VornelInitializer* initializer,
                                                              const Dependency& dependency) {
  core::MutexLock lock(&TableLock());
  TypeData* data = FindTypeData(type, true);
  InitializerData* idata = data->GetInitializerData(name, initializer);
  // The set keeps a single edge, so a repeated declaration changes nothing but the log.
  if (!idata->dependencies.insert(dependency.name).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency.name << "' before '"
               << name << "'";
  }
  // Makes an entry even when the object is null, so that a run needing it fails with the missing
  // name.
  data->GetInitializerData(dependency.name, dependency.initializer);
}

void VornelInitializer::RunInitializers(StaticString, const char* type) {
  core::MutexLock lock(&TableLock());
  TypeData* data = FindTypeData(type, false);
  if (data == nullptr) return;
  data->BeginRun();
  data->RunAll();
  data->EndRun();
}

void VornelInitializer::Require() {
  core::MutexLock lock(&TableLock());
  TypeData* data = FindTypeData(type_, true);
  data->BeginRun();
  // After BeginRun() this thread owns the type, so a non-null current() is an initialiser further
  // up its own call stack.
  if (VornelInitializer* from = data->current()) {
    VLOG(4) << "Requiring     " << type_ << ":" << name_ << " from " << type_ << ":"
            << from->name_;
  } else {
    VLOG(4) << "Requiring     " << type_ << ":" << name_;
  }
  data->RunIfNecessary(this);
  data->EndRun();
}

bool VornelInitializer::done() const {
  core::MutexLock lock(&TableLock());
  return done_;
}

void VornelInitializerGetModuleRunning(std::set<std::string_view>* modules) {
  core::MutexLock lock(&TableLock());
  modules->clear();
  if (running_modules != nullptr) *modules = *running_modules;
}
