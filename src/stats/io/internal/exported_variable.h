// Exported variables of one value: ExportedVariable<std::string> shows a string the owner keeps
// (or one a function returns), ExportedMemberFunction shows what a const member function of an
// object returns, and stats::ExportedAtomicCounter is a 64-bit counter updated atomically, meant
// to be shown through ExportedMemberFunction. Each registers itself when constructed and
// unregisters when destroyed. Printing takes the owner's mutex when one was given.
#ifndef STATS_IO_INTERNAL_EXPORTED_VARIABLE_H_
#define STATS_IO_INTERNAL_EXPORTED_VARIABLE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"
#include "stats/io/internal/exported_variable_list.h"

template <typename T>
class ExportedVariable;

template <>
class ExportedVariable<std::string> : public ExportedVariableList {
 public:
  // Shows *value, read under `mutex` when not null.
  ExportedVariable(std::string_view name, const std::string* value, core::Mutex* mutex = nullptr,
                   const char* doc = "")
      : ExportedVariableList(name, mutex, doc), value_(value) {
    Initialize();
  }
  // Shows what `value_fn` returns, called under `mutex` when not null.
  ExportedVariable(std::string_view name, std::function<std::string()> value_fn,
                   core::Mutex* mutex = nullptr, const char* doc = "")
      : ExportedVariableList(name, mutex, doc), value_fn_(std::move(value_fn)) {
    Initialize();
  }
  ~ExportedVariable() override { Destroy(); }

  void PrintMe(IOBuffer* out) override {
    core::Mutex* mu = mutex();
    if (mu != nullptr) mu->Lock();
    if (value_fn_) {
      PrintQuotedString(value_fn_(), out);
    } else {
      PrintQuotedString(std::string_view(*value_), out);
    }
    if (mu != nullptr) mu->Unlock();
  }

 private:
  const std::string* value_ = nullptr;
  std::function<std::string()> value_fn_;
};

// Shows (object->*function)() in decimal.
template <typename Object, typename Value>
class ExportedMemberFunction : public ExportedVariableList {
 public:
  ExportedMemberFunction(std::string_view name, const Object* object,
                         Value (Object::*function)() const, core::Mutex* mutex = nullptr,
                         const char* doc = "")
      : ExportedVariableList(name, mutex, doc), object_(object), function_(function) {
    Initialize();
  }
  ~ExportedMemberFunction() override { Destroy(); }

  void PrintMe(IOBuffer* out) override {
    core::Mutex* mu = mutex();
    if (mu != nullptr) mu->Lock();
    const std::string text = core::StrCat((object_->*function_)());
    if (mu != nullptr) mu->Unlock();
    out->Append(text.data(), text.size());
  }

 private:
  const Object* object_;
  Value (Object::*function_)() const;
};

namespace stats {

class ExportedAtomicCounter {
 public:
  void IncrementBy(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Increment() { IncrementBy(1); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace stats

#endif  // STATS_IO_INTERNAL_EXPORTED_VARIABLE_H_
