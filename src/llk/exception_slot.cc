/*
 * Keeps at most one pending exception in a cell reached by pointer, so that several attached
 * objects can share it: whichever of them clears, reattaches or dies destroys what is pending
 * there.
 */
#include "llk/exception_slot.h"

#include "core/log/check.h"

namespace llk {

const char LLkException::s_typeId = 0;

LLkException::~LLkException() = default;

std::string LLkException::toString() const { return message; }

std::string LLkException::getMessage() const { return message; }

bool LLkException::IsKindOf(const void* kind) const { return kind == &s_typeId; }

LLkException* LLkException::DynamicCast(LLkException* e) { return KindCast<LLkException>(e); }

ExceptionSlot::~ExceptionSlot() { ClearException(); }

void ExceptionSlot::SetExceptionSlot(LLkException** cell) {
  ClearException();
  slot = cell;
}

LLkException** ExceptionSlot::GetExceptionSlot() const { return slot; }

void ExceptionSlot::SetException(LLkException* e) {
  if (slot == nullptr) {
    delete e;
    return;
  }
  LLkException* old = *slot;
  *slot = e;
  // Storing the exception that is already pending must not destroy it, or the cell would point at
  // freed memory.
  if (old != e) delete old;
}

void ExceptionSlot::CheckAttached() const {
  CHECK(slot != nullptr) << "ActiveException on a detached recogniser";
}

void ExceptionSlot::ClearException() {
  if (slot == nullptr) return;
  delete *slot;
  *slot = nullptr;
}

}  // namespace llk
