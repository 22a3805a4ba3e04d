# Shrunk-array reads, bits per value and writing on the JVM library's symbol columns, against a
# plain std::vector<uint64_t> and the succinct-structure library's dac_vector.
find_path(BENCH_SDSL_INCLUDE sdsl/dac_vector.hpp)
find_library(BENCH_SDSL_LIBRARY sdsl)
if(BENCH_SDSL_INCLUDE AND BENCH_SDSL_LIBRARY)
  vornel_bench(shrunk_array DEPS util ${BENCH_SDSL_LIBRARY})
  target_include_directories(shrunk_array_bench PRIVATE ${BENCH_SDSL_INCLUDE})
  target_compile_definitions(shrunk_array_bench PRIVATE
    VORNEL_BENCH_JVM_LIBRARY="${VORNEL_JDK_HOME}/lib/server/libjvm.so")
else()
  message(STATUS "shrunk_array bench skipped: sdsl/dac_vector.hpp or libsdsl not found")
endif()
