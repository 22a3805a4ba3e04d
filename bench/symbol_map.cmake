# The process symbol map with the JDK's JVM library loaded: building the cached map, its packed and
# unpacked sizes, and lookups at random code addresses against glibc's dladdr.
vornel_bench(symbol_map DEPS util_symbolize ${CMAKE_DL_LIBS})
target_compile_definitions(symbol_map_bench PRIVATE
  VORNEL_BENCH_JVM_LIBRARY="${VORNEL_JDK_HOME}/lib/server/libjvm.so")
