// core::StatusOr<T>: a value of type T, or the error that kept it from being made.
//
// It holds a core::Status followed by storage for a T; the T is alive exactly when the status is
// OK. Reading the value of an errored StatusOr ends the process with the status in the message;
// building one from an OK status (which carries no value) is logged and turned into INTERNAL.
// Thread safety: a value like T itself.
#ifndef CORE_STATUS_STATUSOR_H_
#define CORE_STATUS_STATUSOR_H_

#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "core/status/status.h"

namespace core {

template <typename T>
class StatusOr;

namespace internal_statusor {

struct Helper {
  // An OK status given where an error was expected: logs and replaces it with INTERNAL.
  static void HandleInvalidStatusCtorArg(Status* status);
  // Value access on an error: logs the status at fatal severity; does not return.
  [[noreturn]] static void Crash(const Status& status);
};

// The same report as Crash (the system is built without exceptions).
[[noreturn]] void ThrowBadStatusOrAccess(Status status);

template <typename T, typename U>
inline constexpr bool kIsStatusOr = false;
template <typename T, typename U>
inline constexpr bool kIsStatusOr<T, StatusOr<U>> = true;

}  // namespace internal_statusor

template <typename T>
class [[nodiscard]] StatusOr {
  static_assert(!std::is_reference_v<T>, "StatusOr of a reference is not supported");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Status>, "StatusOr<Status> is ambiguous");

  template <typename U>
  friend class StatusOr;

 public:
  using value_type = T;

  // UNKNOWN, no value.
  StatusOr() : status_(StatusCode::kUnknown, "") {}

  // An error; an OK `status` becomes INTERNAL (and is logged).
  StatusOr(const Status& status) : status_(status) { EnsureNotOk(); }  // NOLINT: implicit
  StatusOr(Status&& status) : status_(std::move(status)) { EnsureNotOk(); }  // NOLINT: implicit

  // A value.
  template <typename U = T,
            typename = std::enable_if_t<
                std::is_constructible_v<T, U&&> &&
                !std::is_same_v<std::remove_cvref_t<U>, StatusOr> &&
                !std::is_same_v<std::remove_cvref_t<U>, Status> &&
                !internal_statusor::kIsStatusOr<T, std::remove_cvref_t<U>>>>
  StatusOr(U&& value) {  // NOLINT: implicit
    MakeValue(std::forward<U>(value));
  }

  StatusOr(const StatusOr& other) : status_(other.status_) {
    if (other.ok()) MakeValue(other.data_);
  }
  StatusOr(StatusOr&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : status_(other.status_) {
    if (other.ok()) MakeValue(std::move(other.data_));
  }
  // Conversion from a StatusOr of a type T can be built from.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<T, U> &&
                                                    std::is_constructible_v<T, const U&>>>
  StatusOr(const StatusOr<U>& other) : status_(other.status_) {  // NOLINT: implicit
    if (other.ok()) MakeValue(other.data_);
  }
  template <typename U, typename = std::enable_if_t<!std::is_same_v<T, U> &&
                                                    std::is_constructible_v<T, U&&>>>
  StatusOr(StatusOr<U>&& other) : status_(other.status_) {  // NOLINT: implicit
    if (other.ok()) MakeValue(std::move(other.data_));
  }

  StatusOr& operator=(const StatusOr& other) {
    if (this != &other) {
      if (other.ok()) {
        AssignValue(other.data_);
      } else {
        AssignStatus(other.status_);
      }
    }
    return *this;
  }
  StatusOr& operator=(StatusOr&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (this != &other) {
      if (other.ok()) {
        AssignValue(std::move(other.data_));
      } else {
        AssignStatus(other.status_);
      }
    }
    return *this;
  }
  StatusOr& operator=(const Status& status) {
    AssignStatus(status);
    EnsureNotOk();
    return *this;
  }
  template <typename U = T,
            typename = std::enable_if_t<
                std::is_constructible_v<T, U&&> && std::is_assignable_v<T&, U&&> &&
                !std::is_same_v<std::remove_cvref_t<U>, StatusOr> &&
                !std::is_same_v<std::remove_cvref_t<U>, Status> &&
                !internal_statusor::kIsStatusOr<T, std::remove_cvref_t<U>>>>
  StatusOr& operator=(U&& value) {
    AssignValue(std::forward<U>(value));
    return *this;
  }

  ~StatusOr() {
    if (ok()) data_.~T();
  }

  bool ok() const { return status_.ok(); }
  // OK when the value is present.
  const Status& status() const& { return status_; }
  Status status() && { return ok() ? Status() : std::move(status_); }

  // The value; ends the process when there is none.
  const T& value() const& {
    if (!ok()) internal_statusor::ThrowBadStatusOrAccess(status_);
    return data_;
  }
  T& value() & {
    if (!ok()) internal_statusor::ThrowBadStatusOrAccess(status_);
    return data_;
  }
  T&& value() && {
    if (!ok()) internal_statusor::ThrowBadStatusOrAccess(status_);
    return std::move(data_);
  }
  const T& operator*() const& {
    EnsureOk();
    return data_;
  }
  T& operator*() & {
    EnsureOk();
    return data_;
  }
  T&& operator*() && {
    EnsureOk();
    return std::move(data_);
  }
  const T* operator->() const {
    EnsureOk();
    return &data_;
  }
  T* operator->() {
    EnsureOk();
    return &data_;
  }

 private:
  void EnsureOk() const {
    if (!ok()) internal_statusor::Helper::Crash(status_);
  }
  void EnsureNotOk() {
    if (status_.ok()) internal_statusor::Helper::HandleInvalidStatusCtorArg(&status_);
  }
  template <typename... Args>
  void MakeValue(Args&&... args) {
    ::new (static_cast<void*>(&data_)) T(std::forward<Args>(args)...);
  }
  template <typename U>
  void AssignValue(U&& value) {
    if (ok()) {
      data_ = std::forward<U>(value);
    } else {
      MakeValue(std::forward<U>(value));
      status_ = Status();
    }
  }
  void AssignStatus(const Status& status) {
    if (ok()) data_.~T();
    status_ = status;
  }

  Status status_;
  union {
    T data_;
  };
};

}  // namespace core

#endif  // CORE_STATUS_STATUSOR_H_
