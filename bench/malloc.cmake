# Allocator throughput against glibc malloc, jemalloc and mimalloc (malloc_bench.cc). The workload
# program links no allocator of ours; peers and our shared object are preloaded into it. The same
# source linked with our allocator is the statically linked row.
find_package(Threads REQUIRED)
vornel_bench(malloc DEPS Threads::Threads)
# The peers must serve it: our allocator linked in would take every row.
set_target_properties(malloc_bench PROPERTIES VORNEL_WITHOUT_ALLOCATOR ON)

# Named apart from the *_bench programs, which scripts/bench runs as drivers.
add_executable(malloc_static_workload malloc_bench.cc)
target_compile_definitions(malloc_static_workload PRIVATE PCMALLOC_BENCH_STATIC)
target_link_libraries(malloc_static_workload PRIVATE pcmalloc_malloc Threads::Threads)
# Linked as the preloaded object is, without the sections nothing reaches: the archives' batch
# objects carry some 430 KB of code the workload never runs (the core library's and the allocator's
# other paths), which the kernel's fault-around mapped beside the code it does run, so that the
# row's peak counted 0.3-0.4 MiB of text the preloaded rows do not.
target_link_options(malloc_static_workload PRIVATE -Wl,--gc-sections)

# Our preloadable shared object is built with the allocator (src/pcmalloc/preload/).
if(TARGET pcmalloc_preload)
  target_compile_definitions(malloc_bench PRIVATE
    PCMALLOC_BENCH_PRELOAD="$<TARGET_PROPERTY:pcmalloc_preload,PCMALLOC_PRELOAD_FILE>")
  add_dependencies(malloc_bench pcmalloc_preload)
endif()
add_dependencies(malloc_bench malloc_static_workload)
