# The text printer's one-line and indented output of a breakpoint-shaped message against jsoncpp's
# writer on the same data as JSON and a hand loop over the generated accessors. Without jsoncpp's
# headers and library the jsoncpp lines are left out. Also the descriptor schema's own file printed
# from a dynamic message against a hand loop over its generated accessors.
vornel_bench(text_print DEPS msg)
target_include_directories(text_print_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
msgc_generate(text_print_bench SCHEMAS msg/testing/wire_breakpoint.schema)
find_path(JSONCPP_PEER_INCLUDE json/json.h PATH_SUFFIXES jsoncpp)
find_library(JSONCPP_PEER_LIBRARY jsoncpp)
if(JSONCPP_PEER_INCLUDE AND JSONCPP_PEER_LIBRARY)
  target_include_directories(text_print_bench SYSTEM PRIVATE ${JSONCPP_PEER_INCLUDE})
  target_link_libraries(text_print_bench PRIVATE ${JSONCPP_PEER_LIBRARY})
  target_compile_definitions(text_print_bench PRIVATE VORNEL_BENCH_JSONCPP)
else()
  message(STATUS "text_print bench: jsoncpp lines skipped, json/json.h or libjsoncpp not found")
endif()
