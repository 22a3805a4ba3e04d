/*
 * Implements the slow paths of thread-local variables: handing out ids, storing a thread's first
 * clone, and taking instances apart when a thread or a variable ends. An instance is reachable
 * both from its thread's table and from its variable's circular list, and global_lock guards
 * changes to either. Whichever side ends first detaches the instance from the other under the
 * lock, then drops its reference once the lock is released.
 */
#include "thread/local.h"

#include <vector>

#include "core/debugging/leak_check.h"
#include "core/synchronization/mutex.h"
#include "thread/per_thread.h"
#include "base/failure_signal_handler.h"
#include "thread/stack_dump.h"

namespace thread {
namespace local {
namespace internal {

// One per thread that has accessed a variable: its instances, indexed by variable id.
class ThreadInfo {
 public:
  ~ThreadInfo();
  std::vector<Instance*> table;
};

thread_local Var::Span Var::per_thread_instances_;

namespace {

core::Mutex global_lock;
std::vector<int64_t>* free_ids = nullptr;  // guarded by global_lock
int64_t next_id = 0;                       // guarded by global_lock

thread_local base::internal::StaticThreadLocalList thread_info_holder;

void Unlink(Links* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->prev = l->next = nullptr;
}

}  // namespace

ThreadInfo::~ThreadInfo() {
  std::vector<Instance*> mine;
  {
    core::MutexLock l(&global_lock);
    // The cached span points into the table about to be freed, so Get must stop using it.
    Var::per_thread_instances_ = Var::Span();
    for (Instance*& slot : table) {
      if (slot == nullptr) continue;
      Unlink(slot);
      mine.push_back(slot);
      slot = nullptr;
    }
  }
  // Runs outside the lock, because a value's destructor may itself use a thread-local variable and
  // need global_lock.
  for (Instance* i : mine) i->Unref();
}

Var::Var(Instance* default_instance)
    : id_([] {
        core::MutexLock l(&global_lock);
        if (free_ids != nullptr && !free_ids->empty()) {
          const int64_t id = free_ids->back();
          free_ids->pop_back();
          return id;
        }
        return next_id++;
      }()),
      default_(default_instance) {}

Var::~Var() {
  std::vector<Instance*> instances;
  {
    core::MutexLock l(&global_lock);
    if (base::ProcessIsDying()) {
      // Other threads may be running their exit paths: leave their tables alone.
      core::DoIgnoreLeak(head_);
      core::DoIgnoreLeak(default_);
      return;
    }
    if (head_ != nullptr) {
      for (Links* l = head_->next; l != head_;) {
        auto* instance = static_cast<Instance*>(l);
        // Steps on before the instance's links are cleared below.
        l = l->next;
        instance->owner_->table[static_cast<size_t>(id_)] = nullptr;
        instance->prev = instance->next = nullptr;
        instances.push_back(instance);
      }
    }
    if (free_ids == nullptr) free_ids = new std::vector<int64_t>;
    // The id is freed under the same lock that cleared its slots, so a new variable given this id
    // finds no old instance there.
    free_ids->push_back(id_);
  }
  delete head_;
  for (Instance* i : instances) i->Unref();
  default_->Unref();
}

void* Var::SlowGet() {
  auto* info = static_cast<ThreadInfo*>(thread_info_holder.value);
  if (info == nullptr) {
    info = new ThreadInfo;
    thread_info_holder.value = info;
    base::internal::StaticThreadLocalRegister(
        &thread_info_holder, [](void* p) { delete static_cast<ThreadInfo*>(p); });
  }
  Instance* clone = default_->Clone();  // outside the lock: it may be slow or log
  clone->owner_ = info;
  core::MutexLock l(&global_lock);
  const size_t id = static_cast<size_t>(id_);
  if (id >= info->table.size()) info->table.resize(id + 1, nullptr);
  // The resize may have moved the vector's storage, so the span that Get reads is refreshed.
  per_thread_instances_ = Span{info->table.data(), info->table.size()};
  info->table[id] = clone;
  // The head is a sentinel without a value: an empty list points to itself, so linking and Unlink
  // need no end cases.
  if (head_ == nullptr) {
    head_ = new Links;
    head_->prev = head_->next = head_;
  }
  clone->prev = head_->prev;
  clone->next = head_;
  head_->prev->next = clone;
  head_->prev = clone;
  return clone->value();
}

}  // namespace internal
}  // namespace local
}  // namespace thread
