# cmake -DNM=<nm> -DOBJECT=<libpcmalloc_preload.so> -P check_lean.cmake
#
# The preloaded object is every byte of its text that a process maps, and what it makes the
# process construct: it must carry only the code its entry points reach. Each row names a symbol
# that it must not define or need, and why it would be there.
set(rows
  # Unreached functions of a linked object stay when the link keeps every section.
  "_ZN4core14flags_internal9FlagsHelp|a function of an object linked for another one"
  # The standard streams: their construction at load makes the process map much of the C++
  # library (an object of a batch, or a file of ours, that includes <iostream>).
  "_ZNSt8ios_base4InitC1Ev|the construction of the standard streams"
  # The C math library's log2, whose tables the process would map at its first sample.
  "log2|a call of the math library's log2")
execute_process(COMMAND ${NM} ${OBJECT} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "cannot read the symbols of ${OBJECT}")
endif()
# The object must still define its entry points: an empty listing checks nothing.
if(NOT symbols MATCHES " T malloc\n")
  message(FATAL_ERROR "${OBJECT} defines no malloc")
endif()
set(failed OFF)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 symbol)
  list(GET fields 1 why)
  if(symbols MATCHES "[ \n]${symbol}")
    message(SEND_ERROR "${OBJECT} holds ${symbol}: ${why}")
    set(failed ON)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "no symbol of ${OBJECT} is on the list")
endif()
