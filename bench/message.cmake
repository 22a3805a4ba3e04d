# Parse and serialise of the message core's table-driven runtime against the physical anchors:
# memcpy of the same bytes and a hand-written tag/varint loop. The messages are the hand-written
# test schema, compiled in from its sources, and the bench's own nested catalogue message.
vornel_bench(message DEPS msg msg_tablegen)
target_sources(message_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/bench/message_catalog.cc
  ${PROJECT_SOURCE_DIR}/src/msg/testing/test_messages_test_lib.cc
  ${PROJECT_SOURCE_DIR}/src/msg/testing/test_messages_tables_test_lib.cc
  ${PROJECT_SOURCE_DIR}/src/msg/testing/kinds_test_lib.cc)
target_include_directories(message_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
