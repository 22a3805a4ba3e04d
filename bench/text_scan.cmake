# The text-format tokenizer against a scanner that flex generates from the same token rules, and
# the locale-free number text against the C library's snprintf and strtod. Skipped without flex.
find_program(FLEX_PROGRAM flex)
if(FLEX_PROGRAM)
  set(text_scan_peer ${CMAKE_CURRENT_BINARY_DIR}/text_scan_peer.cc)
  add_custom_command(OUTPUT ${text_scan_peer}
                     COMMAND ${FLEX_PROGRAM} -Cf -o ${text_scan_peer}
                             ${CMAKE_CURRENT_SOURCE_DIR}/text_scan_peer.l
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/text_scan_peer.l)
  set_source_files_properties(${text_scan_peer} PROPERTIES COMPILE_OPTIONS "-w")
  vornel_bench(text_scan DEPS msg)
  target_sources(text_scan_bench PRIVATE ${text_scan_peer})
else()
  message(STATUS "text_scan bench skipped: flex not found")
endif()
