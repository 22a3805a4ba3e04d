// Thread tests start threads in forked children (fatal paths, exit watchers). ThreadSanitizer
// ends such a child by default; these children stay short and do not rely on its reports.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
