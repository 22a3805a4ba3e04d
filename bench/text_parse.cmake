# The text-format parser reading 1 MB of a breakpoint-shaped message, against jsoncpp reading the
# same content as JSON, and the descriptor schema's own file read into a dynamic message against a
# hand-written reader over its generated accessors. Skipped without jsoncpp's headers and library.
find_path(TEXT_PARSE_JSONCPP_INCLUDE json/json.h PATH_SUFFIXES jsoncpp)
find_library(TEXT_PARSE_JSONCPP_LIBRARY jsoncpp)
if(TEXT_PARSE_JSONCPP_INCLUDE AND TEXT_PARSE_JSONCPP_LIBRARY)
  vornel_bench(text_parse DEPS msg ${TEXT_PARSE_JSONCPP_LIBRARY})
  target_include_directories(text_parse_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(text_parse_bench SYSTEM PRIVATE ${TEXT_PARSE_JSONCPP_INCLUDE})
  msgc_generate(text_parse_bench SCHEMAS msg/testing/wire_breakpoint.schema)
else()
  message(STATUS "text_parse bench skipped: jsoncpp not found")
endif()
