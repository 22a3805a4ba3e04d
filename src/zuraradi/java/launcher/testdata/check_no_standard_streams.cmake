# Fails if BINARY (the launcher) constructs or uses the C++ standard streams. Their construction at
# start (a static object of every file that includes <iostream>) makes the C++ library build its
# locale and every facet of it, which maps much of that library's code into each packed
# application; the launcher writes through stdio instead. Each row names a symbol the program must
# not define or need, and why it would be there.
set(rows
  "_ZNSt8ios_base4InitC1Ev|the construction of the standard streams: a file including <iostream>"
  "_ZSt4cout|a use of std::cout"
  "_ZSt4cerr|a use of std::cerr"
  "_ZSt4clog|a use of std::clog")
execute_process(COMMAND ${NM} ${BINARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT symbols MATCHES " T main\n")
  message(FATAL_ERROR "cannot read the symbols of ${BINARY}")
endif()
set(failed OFF)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 symbol)
  list(GET fields 1 why)
  if(symbols MATCHES "[ \n]${symbol}[@\n]")
    message(SEND_ERROR "${BINARY} holds ${symbol}: ${why}")
    set(failed ON)
  endif()
endforeach()
if(NOT failed)
  message(STATUS "${BINARY} neither constructs nor uses the standard streams")
endif()
