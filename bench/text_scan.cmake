# The text-format tokenizer against scanners that flex generates from the same token rules (with
# its default compressed tables and with full tables), and the locale-free number text against
# the C library's snprintf and strtod. Skipped without flex.
find_program(FLEX_PROGRAM flex)
if(FLEX_PROGRAM)
  vornel_bench(text_scan DEPS msg)
  foreach(variant IN ITEMS Compact Full)
    set(peer_source ${CMAKE_CURRENT_BINARY_DIR}/text_scan_peer_${variant}.cc)
    if(variant STREQUAL "Full")
      set(table_option -Cf)
    else()
      set(table_option)
    endif()
    add_custom_command(OUTPUT ${peer_source}
                       COMMAND ${FLEX_PROGRAM} ${table_option} -Ptextscan${variant} -o ${peer_source}
                               ${CMAKE_CURRENT_SOURCE_DIR}/text_scan_peer.l
                       DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/text_scan_peer.l)
    set_source_files_properties(${peer_source} PROPERTIES COMPILE_OPTIONS "-w"
                                COMPILE_DEFINITIONS TEXT_SCAN_PEER=TextScanPeer${variant})
    target_sources(text_scan_bench PRIVATE ${peer_source})
  endforeach()
else()
  message(STATUS "text_scan bench skipped: flex not found")
endif()
