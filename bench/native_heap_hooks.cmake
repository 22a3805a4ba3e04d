# The native heap profiler's cost per sampled record against the C library's backtrace().
vornel_bench(native_heap_hooks DEPS java_agent)
target_include_directories(native_heap_hooks_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
