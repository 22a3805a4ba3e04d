# Fails unless the link of BINARY (the launcher) laid out the start-up functions listed in ORDER in
# their own text section before the rest, after the allocator's entry points and hooks. Of the
# listed functions the program has, at least 9 in 10 must be in that section (the few others are
# functions whose sections are not named after them). A list that no longer names the program's
# functions, or objects compiled without a section per function, leave most of them in .text. The
# abort trampolines of the inline restartable sequences must lie in that section too. The
# read-only data listed in DATA must lie likewise in a section of its own that starts the
# read-only data.
foreach(tool READELF NM)
  if(NOT ${tool})
    message(FATAL_ERROR "no ${tool} given")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -SW ${BINARY} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -SW ${BINARY} failed")
endif()
# The start and end of a section by name, from readelf's table (address and size in hex).
function(section_range name out_start out_end)
  string(REPLACE "." "\\." pattern "${name}")
  if(NOT sections MATCHES "\\] ${pattern} +PROGBITS +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)")
    message(FATAL_ERROR "${BINARY} has no ${name} section")
  endif()
  math(EXPR start "0x${CMAKE_MATCH_1}")
  math(EXPR end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
  set(${out_start} ${start} PARENT_SCOPE)
  set(${out_end} ${end} PARENT_SCOPE)
endfunction()
section_range(.text.hot hot_start hot_end)
section_range(.text text_start text_end)
if(NOT hot_end LESS_EQUAL text_start)
  message(FATAL_ERROR ".text.hot (${hot_start}..${hot_end}) does not come before .text")
endif()
# The allocator's entry points and hooks, which every start-up runs, come before .text.hot.
foreach(name vornel_malloc malloc_hook)
  section_range(${name} start end)
  if(NOT end LESS_EQUAL hot_start)
    message(FATAL_ERROR "${name} (${start}..${end}) does not come before .text.hot")
  endif()
endforeach()

file(STRINGS ${ORDER} listed REGEX "^[^#]")
execute_process(COMMAND ${NM} --defined-only ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} --defined-only ${BINARY} failed")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")

# The abort trampolines of the inline restartable sequences lie in .text.hot too: the kernel reads
# a trampoline's signature at every restart, and a start-up meets restarts.
set(trampolines 0)
foreach(line IN LISTS symbols)
  if(NOT line MATCHES "^([0-9a-f]+) [tT] ([A-Za-z0-9_]+_trampoline_[0-9]+)$")
    continue()
  endif()
  math(EXPR trampolines "${trampolines} + 1")
  math(EXPR address "0x${CMAKE_MATCH_1}")
  if(address LESS hot_start OR NOT address LESS hot_end)
    message(FATAL_ERROR "the restart trampoline ${CMAKE_MATCH_2} lies outside .text.hot")
  endif()
endforeach()
if(trampolines EQUAL 0)
  message(FATAL_ERROR "${BINARY} has no restart trampoline")
endif()

# Counts the symbols of the types TYPES (nm's letters, a regex class) whose names are WANTED that
# lie in HOT (the start and end of its section) and those that lie outside it but in
# [REST_START, REST_END), and fails unless at least 9 in 10 of those counted are in HOT (and, with
# NONEMPTY, unless some are counted at all). WHAT, HOT_NAME and REST_NAME name them in the messages.
function(check_listed_placed types wanted hot_start hot_end rest_start rest_end nonempty what
         hot_name rest_name)
  foreach(name IN LISTS wanted)
    set(wanted_${name} TRUE)
  endforeach()
  set(in_hot 0)
  set(left_out)
  foreach(line IN LISTS symbols)
    if(NOT line MATCHES "^([0-9a-f]+) [${types}] (.+)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_2}")
    if(NOT DEFINED wanted_${name})
      continue()
    endif()
    math(EXPR address "0x${CMAKE_MATCH_1}")
    if(address GREATER_EQUAL hot_start AND address LESS hot_end)
      math(EXPR in_hot "${in_hot} + 1")
    elseif(address GREATER_EQUAL rest_start AND address LESS rest_end)
      list(APPEND left_out "${name}")
    endif()
  endforeach()
  list(LENGTH left_out left_count)
  math(EXPR placed "${in_hot} + ${left_count}")
  math(EXPR needed "(${placed} * 9 + 9) / 10")
  if((nonempty AND placed EQUAL 0) OR in_hot LESS needed)
    list(SUBLIST left_out 0 20 left_shown)
    list(JOIN left_shown "\n  " left_lines)
    message(FATAL_ERROR "only ${in_hot} of the ${placed} listed start-up ${what} the program has "
                        "are in ${hot_name} (regenerate the list with scripts/startup_order); "
                        "some of those ${rest_name}:\n  ${left_lines}")
  endif()
  message(STATUS "${in_hot} of the ${placed} listed start-up ${what} in ${hot_name}")
endfunction()

check_listed_placed("tTwW" "${listed}" ${hot_start} ${hot_end} ${text_start} ${text_end} FALSE
                    functions .text.hot "in .text")

# The read-only data the start-up code refers to, listed in DATA, lies in its own section at the
# start of the read-only data, on a page of its own, before the rest. Of the listed sections named
# after an object the program has, at least 9 in 10 must lie in that section: objects compiled
# without a section per object, or a list that no longer names the program's objects, leave most
# of them in .rodata.
section_range(.rodata.hot data_hot_start data_hot_end)
section_range(.rodata rodata_start rodata_end)
if(NOT data_hot_end LESS_EQUAL rodata_start)
  message(FATAL_ERROR ".rodata.hot (${data_hot_start}..${data_hot_end}) does not come before "
                      ".rodata")
endif()
math(EXPR page_offset "${data_hot_start} % 4096")
if(NOT page_offset EQUAL 0 OR NOT data_hot_start GREATER_EQUAL text_end)
  message(FATAL_ERROR ".rodata.hot (${data_hot_start}) does not start a page after the text")
endif()
file(STRINGS ${DATA} listed_data REGEX "^\\.rodata\\.[^ ]+$")
set(listed_objects)
foreach(section IN LISTS listed_data)
  string(REGEX REPLACE "^\\.rodata\\." "" name "${section}")
  list(APPEND listed_objects "${name}")
endforeach()
check_listed_placed("rRvV" "${listed_objects}" ${data_hot_start} ${data_hot_end} 0
                    9223372036854775807 TRUE objects .rodata.hot "outside it")
