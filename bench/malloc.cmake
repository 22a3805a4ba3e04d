# Allocator throughput against glibc malloc, jemalloc and mimalloc (malloc_bench.cc). The workload
# program links no allocator of ours; peers and our shared object are preloaded into it. The same
# source linked with our allocator is the statically linked row.
find_package(Threads REQUIRED)
vornel_bench(malloc DEPS Threads::Threads)
# The peers must serve it: our allocator linked in would take every row.
set_target_properties(malloc_bench PROPERTIES VORNEL_WITHOUT_ALLOCATOR ON)

add_executable(malloc_static_bench malloc_bench.cc)
target_compile_definitions(malloc_static_bench PRIVATE PCMALLOC_BENCH_STATIC)
target_link_libraries(malloc_static_bench PRIVATE pcmalloc_malloc Threads::Threads)

# The shared object needs position-independent code in every library it takes in.
function(vornel_malloc_bench_collect target out)
  set(seen ${${out}})
  if(NOT TARGET ${target} OR ${target} IN_LIST seen)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY" OR
     type STREQUAL "UNKNOWN_LIBRARY")
    return()
  endif()
  list(APPEND seen ${target})
  get_target_property(deps ${target} LINK_LIBRARIES)
  if(deps)
    foreach(d IN LISTS deps)
      vornel_malloc_bench_collect(${d} seen)
    endforeach()
  endif()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
set(malloc_bench_closure)
vornel_malloc_bench_collect(pcmalloc_malloc malloc_bench_closure)
set_target_properties(${malloc_bench_closure} PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The shared object is linked by hand: the libraries' link options force in start-up code that
# a preloaded object must not carry, and the start-up library's pre-initialisers, which a shared
# object cannot have, run as its initialisers instead. Only the allocator's entry points are
# exported; every other symbol of the libraries stays inside the object.
add_library(pcmalloc_preload_object OBJECT malloc_preload.cc)
set_target_properties(pcmalloc_preload_object PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(malloc_bench_base ${CMAKE_CURRENT_BINARY_DIR}/libbase_preload.a)
add_custom_command(OUTPUT ${malloc_bench_base}
  COMMAND objcopy --rename-section .preinit_array=.init_array $<TARGET_FILE:base>
          ${malloc_bench_base}
  DEPENDS base)
set(malloc_bench_archives)
set(malloc_bench_hidden)
foreach(t IN LISTS malloc_bench_closure)
  if(t STREQUAL "pcmalloc_malloc")
    continue()
  elseif(t STREQUAL "base")
    list(APPEND malloc_bench_archives ${malloc_bench_base})
    list(APPEND malloc_bench_hidden libbase_preload.a)
  else()
    list(APPEND malloc_bench_archives $<TARGET_FILE:${t}>)
    list(APPEND malloc_bench_hidden $<TARGET_FILE_NAME:${t}>)
  endif()
endforeach()
set(malloc_bench_preload ${CMAKE_CURRENT_BINARY_DIR}/libpcmalloc_preload.so)
add_custom_command(OUTPUT ${malloc_bench_preload}
  COMMAND ${CMAKE_CXX_COMPILER} -shared -fPIC -O2 -Wl,-Bsymbolic
          -Wl,--wrap=__cxa_guard_acquire -Wl,--wrap=__cxa_guard_release
          -Wl,--wrap=__cxa_guard_abort
          "-Wl,--exclude-libs,$<JOIN:${malloc_bench_hidden},:>"
          -o ${malloc_bench_preload} $<TARGET_OBJECTS:pcmalloc_preload_object>
          -Wl,--whole-archive $<TARGET_FILE:pcmalloc_malloc> -Wl,--no-whole-archive
          -Wl,--start-group ${malloc_bench_archives} -Wl,--end-group -lz -ldl -lpthread
  DEPENDS pcmalloc_preload_object ${malloc_bench_base} ${malloc_bench_closure}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the preloadable allocator")
add_custom_target(pcmalloc_preload DEPENDS ${malloc_bench_preload})
add_dependencies(malloc_bench pcmalloc_preload malloc_static_bench)
