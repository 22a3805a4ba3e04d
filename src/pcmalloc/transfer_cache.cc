/*
 * Binds the transfer cache templates to the allocator's static state: class sizes and batch sizes
 * come from its size map, slot arrays from its arena.
 */
#include "pcmalloc/transfer_cache.h"

#include "pcmalloc/static_vars.h"

namespace pcmalloc {
namespace pcmalloc_internal {

const char* TransferCacheImplementationToLabel(TransferCacheImplementation type) {
  return type == TransferCacheImplementation::kLifo ? "LIFO" : "NO_TRANSFERCACHE";
}

namespace internal_transfer_cache {

size_t StaticForwarder::class_to_size(int size_class) {
  return Static::sizemap().class_to_size(static_cast<size_t>(size_class));
}

size_t StaticForwarder::num_objects_to_move(int size_class) {
  return Static::sizemap().num_objects_to_move(static_cast<size_t>(size_class));
}

// The forwarder has no call that frees, so running InitCaches again would take new arrays.
void* StaticForwarder::Alloc(size_t bytes, std::align_val_t alignment) {
  return Static::arena().Alloc(bytes, alignment);
}

// Instantiates the non-template members, even uncalled ones, so type errors in them surface here.
template class TransferCacheManagerBase<StaticForwarder, CentralFreeListBacking>;

}  // namespace internal_transfer_cache
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
