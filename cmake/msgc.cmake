# msgc_generate(<target> SCHEMAS <schema>... [OPTIONS <msgc option>...])
#
# Runs msgc at build time on each schema (a path below src/, as imports name it) and adds the C++
# it writes, <schema without extension>.msg.h and .msg.cc under the target's binary directory,
# to <target>: the sources privately, the directory as a public include directory, so that
# `#include "path/name.msg.h"` works beside the tree's own includes. A schema's outputs are made
# again when msgc or any schema below src/ changes. Nothing generated is checked in, and msgc
# itself never links generated code.
function(msgc_generate target)
  cmake_parse_arguments(ARG "" "" "SCHEMAS;OPTIONS" ${ARGN})
  if(NOT ARG_SCHEMAS)
    message(FATAL_ERROR "msgc_generate(${target}): no SCHEMAS")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/msgc_gen)
  file(GLOB_RECURSE all_schemas CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/*.proto ${PROJECT_SOURCE_DIR}/src/*.schema)
  foreach(schema IN LISTS ARG_SCHEMAS)
    string(REGEX REPLACE "\\.[^./]*$" "" stem ${schema})
    set(header ${out_dir}/${stem}.msg.h)
    set(source ${out_dir}/${stem}.msg.cc)
    add_custom_command(
      OUTPUT ${header} ${source}
      COMMAND msgc_bin -I ${PROJECT_SOURCE_DIR}/src ${ARG_OPTIONS} --cpp_out=${out_dir} ${schema}
      DEPENDS msgc_bin ${all_schemas}
      COMMENT "msgc ${schema}"
      VERBATIM)
    target_sources(${target} PRIVATE ${source})
    # Its file-local names are its own (msgc names them after the schema): cmake/batch.cmake may
    # compile it with the target's other sources.
    set_source_files_properties(${source} PROPERTIES VORNEL_BATCHABLE ON)
  endforeach()
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
