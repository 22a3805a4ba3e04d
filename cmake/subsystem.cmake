# vornel_subsystem(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [EXCLUDE_DIRS <dirs>...])
#
# Builds the subsystem directory that calls it as one static library <name>: every *.cc below the
# directory except *_test.cc and the files under EXCLUDE_DIRS (subdirectories that build their own
# library, relative to the directory). Library code is compiled without exceptions. The directory's
# *_test.cc files form one doctest binary <name>_test; each file is registered with CTest as its
# own test (<name>/<path>), filtered by source file, so that CTest runs them in parallel.
# Files whose name ends in _test_lib.cc are linked into the test binary only.
function(vornel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  set(test_lib_sources)
  foreach(d IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER all_sources EXCLUDE REGEX "^${d}/")
  endforeach()
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_test_lib\\.cc$")
      list(APPEND test_lib_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fno-exceptions)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(test_sources)
    add_executable(${name}_test ${test_sources} ${test_lib_sources})
    target_link_libraries(${name}_test PRIVATE ${name} vornel_testing ${ARG_TEST_DEPS})
    # Tests resolve symbols of the executable from shared objects they load.
    set_target_properties(${name}_test PROPERTIES ENABLE_EXPORTS ON)
    foreach(f IN LISTS test_sources)
      string(REGEX REPLACE "\\.cc$" "" test_name ${f})
      add_test(NAME ${name}/${test_name}
               COMMAND ${name}_test --source-file=*/${f} --no-version)
      set_tests_properties(${name}/${test_name} PROPERTIES TIMEOUT 300)
    endforeach()
  endif()
endfunction()
