# Size, serialization and parse of a breakpoint-shaped message through reflection (WireFormat)
# against the generated code of the same schema.
vornel_bench(reflection_wire DEPS msg)
target_include_directories(reflection_wire_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
msgc_generate(reflection_wire_bench SCHEMAS msg/testing/wire_breakpoint.schema)
# msgpack's headers, the peer of the msgpack lines: unpacked into the bench build tree by
# scripts/bench (their package cannot be installed here), or installed. Without them the lines
# are left out.
find_path(MSGPACK_PEER_INCLUDE msgpack.hpp
          HINTS ${CMAKE_BINARY_DIR}/peers/libmsgpack-cxx-dev/usr/include)
if(MSGPACK_PEER_INCLUDE)
  target_include_directories(reflection_wire_bench SYSTEM PRIVATE ${MSGPACK_PEER_INCLUDE})
  target_compile_definitions(reflection_wire_bench PRIVATE VORNEL_BENCH_MSGPACK MSGPACK_NO_BOOST)
else()
  message(STATUS "reflection_wire bench: msgpack lines skipped, msgpack.hpp not found")
endif()
