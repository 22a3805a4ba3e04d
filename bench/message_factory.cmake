# Generated-factory prototype lookups against the TBB concurrent map and a standard map under a
# shared mutex, built only when the TBB headers are installed.
vornel_bench_with_header(message_factory tbb/concurrent_unordered_map.h DEPS msg pylonex)
if(TARGET message_factory_bench)
  find_library(message_factory_TBB tbb)
  if(message_factory_TBB)
    target_link_libraries(message_factory_bench PRIVATE ${message_factory_TBB})
  endif()
endif()
