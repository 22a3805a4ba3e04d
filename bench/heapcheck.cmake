# The whole-program heap leak checker against the compiler's leak sanitizer (Debian liblsan0):
# the same workload built with each, run as a whole program, wall time per run.
if(NOT VORNEL_SANITIZE AND NOT VORNEL_TSAN)
  # Over the process allocator, which runs the allocation hooks.
  add_executable(heapcheck_workload_ours heapcheck_workload.cpp)
  target_include_directories(heapcheck_workload_ours PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(heapcheck_workload_ours PRIVATE HEAPCHECK_WORKLOAD_OURS)
  target_link_libraries(heapcheck_workload_ours PRIVATE base)
  add_executable(heapcheck_workload_peer heapcheck_workload.cpp)
  target_compile_options(heapcheck_workload_peer PRIVATE -fsanitize=leak)
  target_link_options(heapcheck_workload_peer PRIVATE -fsanitize=leak)
  # The leak sanitizer owns that program's malloc.
  set_target_properties(heapcheck_workload_peer PROPERTIES VORNEL_WITHOUT_ALLOCATOR ON)
  vornel_bench(heapcheck DEPS core)
  target_compile_definitions(heapcheck_bench PRIVATE
    HEAPCHECK_OURS="$<TARGET_FILE:heapcheck_workload_ours>"
    HEAPCHECK_PEER="$<TARGET_FILE:heapcheck_workload_peer>")
  add_dependencies(heapcheck_bench heapcheck_workload_ours heapcheck_workload_peer)
endif()
