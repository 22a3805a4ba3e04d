# cmake -DNM=<nm> -DBINARY=<program or shared object> -DROWS=<list file> -P check_absent_symbols.cmake
#
# Fails when BINARY defines or needs a symbol that ROWS lists. The list file sets `rows`, each
# "<symbol, or the start of one>|why the binary would hold it", and `defined`, a function BINARY
# must define: a listing without it was not read, and an empty listing checks nothing.
include(${ROWS})
execute_process(COMMAND ${NM} ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT symbols MATCHES " T ${defined}\n")
  message(FATAL_ERROR "cannot read the symbols of ${BINARY}, or it defines no ${defined}")
endif()
set(failed OFF)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 symbol)
  list(GET fields 1 why)
  if(symbols MATCHES "[ \n]${symbol}")
    message(SEND_ERROR "${BINARY} holds ${symbol}: ${why}")
    set(failed ON)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "no symbol of ${BINARY} is on the list of ${ROWS}")
endif()
