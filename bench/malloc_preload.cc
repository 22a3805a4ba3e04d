// Our allocator as a preloadable shared object: the same sources as the statically linked
// allocator. A program it is preloaded into has no start-up sequence of ours, so nothing would run
// the module initialisers: the constructor does what they do.
namespace pcmalloc {
namespace pcmalloc_internal {
void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

__attribute__((constructor)) static void PcmallocPreloadActivate() {
  pcmalloc::pcmalloc_internal::ActivatePerCpuCaches();
}
