/*
 * Writes land in the destination cord at once, with no buffer in the sink. Memory lent with a
 * release function is wrapped in an external node that carries the function and its argument, and
 * that node joins the cord's tree.
 */
#include "core/strings/cord_byte_sink.h"

#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cordz_update_tracker.h"

namespace strings {
namespace {

using core::cord_internal::CordzUpdateTracker;

// Calls the owner's release function with its argument when the node goes.
struct ExternalMemoryReleaser {
  void* arg;
  void (*release)(void*);
  void operator()(std::string_view) const { release(arg); }
};

}  // namespace

void CordByteSink::Append(const char* bytes, size_t n) {
  dest_->contents_.AppendArray(std::string_view(bytes, n), CordzUpdateTracker::kAppendString);
}

void CordByteSink::AppendExternalMemory(std::string_view data, void* arg,
                                        void (*deleter)(void*)) {
  // Empty data gets no node, so nothing would call the deleter later; it has to run here.
  if (data.empty()) {
    deleter(arg);
    return;
  }
  auto* rep = new core::cord_internal::CordRepExternalImpl<ExternalMemoryReleaser>(
      ExternalMemoryReleaser{arg, deleter});
  core::cord_internal::InitializeCordRepExternal(data, rep);
  dest_->contents_.AppendTree(rep, CordzUpdateTracker::kAppendExternalMemory);
}

}  // namespace strings
