# vornel_subsystem(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [FUZZ_DEPS <targets>...]
#                  [EXCLUDE_DIRS <dirs>...] [CONCURRENCY_TESTS <globs>...] [LONG_TESTS <globs>...]
#                  [ALONE_TESTS <globs>...])
#
# Builds the subsystem directory that calls it as one static library <name>: every *.cc below the
# directory except *_test.cc and the files under EXCLUDE_DIRS (subdirectories that build their own
# library, relative to the directory). Library code is compiled without exceptions. The directory's
# *_test.cc files form one doctest binary <name>_test, which CTest runs filtered by source file,
# several processes in parallel: up to VORNEL_TEST_GROUP_SIZE files in one process (one CTest test,
# <name>/<path of the first>+<how many more>), a group on its own (<name>/<path>). A test process
# costs 0.4-0.5 CPU seconds to start and end under AddressSanitizer (its loader relocates the
# sanitizer's metadata of every global, and the leak check scans at exit), and a process that runs
# a JVM starts one: grouping files saves most of that. A test binary passes whole and in any
# order, so any grouping of its files does too.
# Files whose name ends in _test_lib.cc are test support: compiled once into the object library
# <name>_test_support, which the test binary links and so can other programs and test binaries.
# Test code is compiled with VORNEL_TEST_CODE_OPTIONS (see the top-level CMakeLists.txt).
#
# CONCURRENCY_TESTS names (as globs relative to the directory) the test files that run code on
# several threads at once. Their tests carry the CTest label "concurrency", and the
# ThreadSanitizer build (VORNEL_TSAN) compiles and registers only those: a race needs two threads,
# so the other tests have nothing to show it, and they run in the release and the
# AddressSanitizer builds. A new test file that starts threads joins the list. The target
# vornel_concurrency_tests builds every test binary that holds such tests.
#
# Files named *_fuzz.cc are fuzz targets, one program each named after its file (cmake/fuzz.cmake):
# they are not part of the library, and link it with FUZZ_DEPS.
#
# LONG_TESTS names the test files that run for tens of seconds. Each is a test of its own, which
# CTest starts first: a parallel run started in test-name order could meet one of them last and end
# waiting on it alone. ALONE_TESTS names the test files that are a test of their own because the
# directory gives them settings of their own (an environment) by their name, <name>/<path>. An
# entry of either list may name several files joined by commas ("a_test.cc,b_test.cc"): they are
# one test, one process, for files whose tests share a costly fixture that the process builds once.
# _vornel_test_files(<var> <subsystem> <kind> <pattern>...): the files the patterns name, relative to
# the current source directory; a pattern that names no file stops the configuration.
function(_vornel_test_files var name kind)
  set(files)
  foreach(pattern IN LISTS ARGN)
    file(GLOB matched CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    if(NOT matched)
      message(FATAL_ERROR "${name}: ${kind}_TESTS pattern '${pattern}' names no file")
    endif()
    list(APPEND files ${matched})
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

function(vornel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;FUZZ_DEPS;EXCLUDE_DIRS;CONCURRENCY_TESTS;LONG_TESTS;ALONE_TESTS"
                        ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources)
  set(test_sources)
  set(test_lib_sources)
  set(fuzz_sources)
  foreach(d IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER all_sources EXCLUDE REGEX "^${d}/")
  endforeach()
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_sources ${f})
    elseif(f MATCHES "_test\\.cc$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_test_lib\\.cc$")
      list(APPEND test_lib_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  _vornel_test_files(concurrency_sources ${name} CONCURRENCY ${ARG_CONCURRENCY_TESTS})
  list(FILTER concurrency_sources INCLUDE REGEX "_test\\.cc$")
  # own_groups holds the files of each long or alone entry, joined by commas.
  set(own_groups)
  foreach(kind IN ITEMS LONG ALONE)
    string(TOLOWER ${kind} lower)
    set(${lower}_sources)
    foreach(entry IN LISTS ARG_${kind}_TESTS)
      string(REPLACE "," ";" patterns "${entry}")
      _vornel_test_files(entry_sources ${name} ${kind} ${patterns})
      list(APPEND ${lower}_sources ${entry_sources})
      list(JOIN entry_sources "," joined)
      list(APPEND own_groups "${joined}")
    endforeach()
  endforeach()

  list(REMOVE_DUPLICATES concurrency_sources)

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fno-exceptions ${VORNEL_LIBRARY_CODE_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  foreach(f IN LISTS fuzz_sources)
    vornel_fuzz_target(${f} ${name} ${ARG_FUZZ_DEPS})
  endforeach()

  if(NOT test_sources)
    return()
  endif()
  set(registered ${test_sources})
  set(exclude_from_all)
  if(VORNEL_TSAN)
    set(registered ${concurrency_sources})
    if(registered)
      set(test_sources ${concurrency_sources})
    else()
      # Kept as a target so that the directory's own settings for it still apply; never built.
      set(exclude_from_all EXCLUDE_FROM_ALL)
    endif()
  endif()
  add_executable(${name}_test ${exclude_from_all} ${test_sources})
  target_link_libraries(${name}_test PRIVATE ${name} vornel_testing ${ARG_TEST_DEPS})
  target_compile_options(${name}_test PRIVATE ${VORNEL_TEST_CODE_OPTIONS})
  if(test_lib_sources)
    add_library(${name}_test_support OBJECT ${test_lib_sources})
    target_compile_options(${name}_test_support PRIVATE ${VORNEL_TEST_CODE_OPTIONS})
    target_link_libraries(${name}_test_support PUBLIC ${name} vornel_testing)
    target_link_libraries(${name}_test PRIVATE ${name}_test_support)
  endif()
  # Tests resolve symbols of the executable from shared objects they load.
  set_target_properties(${name}_test PROPERTIES ENABLE_EXPORTS ON)
  # Long and alone entries first, each a group of its own; then the concurrency tests and the rest in
  # groups of up to VORNEL_TEST_GROUP_SIZE files, so that the label stays with the files it names.
  set(pending_concurrency)
  set(pending_other)
  foreach(joined IN LISTS own_groups)
    string(REPLACE "," ";" entry_sources "${joined}")
    set(group)
    foreach(f IN LISTS entry_sources)
      if(f IN_LIST registered)
        list(APPEND group ${f})
      endif()
    endforeach()
    _vornel_add_test_group(${name} ${group})
  endforeach()
  foreach(f IN LISTS registered)
    if(f IN_LIST long_sources OR f IN_LIST alone_sources)
      continue()
    elseif(f IN_LIST concurrency_sources)
      list(APPEND pending_concurrency ${f})
    else()
      list(APPEND pending_other ${f})
    endif()
  endforeach()
  foreach(pending IN ITEMS pending_concurrency pending_other)
    set(group)
    foreach(f IN LISTS ${pending})
      list(APPEND group ${f})
      list(LENGTH group size)
      if(size EQUAL VORNEL_TEST_GROUP_SIZE)
        _vornel_add_test_group(${name} ${group})
        set(group)
      endif()
    endforeach()
    _vornel_add_test_group(${name} ${group})
  endforeach()
  if(concurrency_sources)
    add_dependencies(vornel_concurrency_tests ${name}_test)
  endif()
endfunction()

# _vornel_add_test_group(<name> <files>...): one CTest test that runs the files' tests of
# <name>_test in one process, named after the first file (and how many more); its label and cost
# are those of the first file, which shares them with the rest. No files, no test.
function(_vornel_add_test_group name)
  if(NOT ARGN)
    return()
  endif()
  set(group ${ARGN})
  list(GET group 0 first)
  list(LENGTH group more)
  math(EXPR more "${more} - 1")
  string(REGEX REPLACE "\\.cc$" "" test_name ${first})
  set(timeout 300)
  if(more GREATER 0)
    string(APPEND test_name "+${more}")
    set(timeout 600)
  endif()
  list(TRANSFORM group PREPEND "*/")
  list(JOIN group "," filter)
  add_test(NAME ${name}/${test_name} COMMAND ${name}_test --source-file=${filter} --no-version)
  set_tests_properties(${name}/${test_name} PROPERTIES TIMEOUT ${timeout})
  if(first IN_LIST concurrency_sources)
    set_tests_properties(${name}/${test_name} PROPERTIES LABELS concurrency)
  endif()
  if(first IN_LIST long_sources)
    set_tests_properties(${name}/${test_name} PROPERTIES COST 1000)
  endif()
endfunction()

# vornel_link_allocator(<dir>): links the process allocator into every executable defined under
# <dir> (the top-level list file calls it once all targets exist): the allocator's entry points (pcmalloc_malloc), malloc, free, the standard operators and the
# allocator's own names, so that the whole process allocates through it. The sanitizer builds
# leave malloc and the operators to the sanitizer, and so does a program whose target sets the
# property VORNEL_WITHOUT_ALLOCATOR (one that must run on the C library's allocator): those keep
# the weak stand-ins of the allocator's own names (pcmalloc_fallback, which every program links).
function(vornel_link_allocator dir)
  if(VORNEL_SANITIZE OR VORNEL_TSAN)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(without ${target} VORNEL_WITHOUT_ALLOCATOR)
    if(type STREQUAL "EXECUTABLE" AND NOT without)
      target_link_libraries(${target} PRIVATE pcmalloc_malloc)
      # Nothing names the entry points' object: malloc and the operators would resolve to the C
      # library's without it.
      target_link_options(${target} PRIVATE "LINKER:--undefined=PCMallocInternalMalloc")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vornel_link_allocator(${subdir})
  endforeach()
endfunction()

# Every test binary that holds concurrency tests (see CONCURRENCY_TESTS above).
add_custom_target(vornel_concurrency_tests)
