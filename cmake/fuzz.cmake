# Fuzz targets.
#
# vornel_fuzz_target(<source> <library> [<deps>...]): <source>, a *_fuzz.cc file relative to the
# current directory, defines LLVMFuzzerTestOneInput; it becomes the program named after the file
# (lex_fuzz.cc: lex_fuzz), linked with <library> and <deps>. Its seed corpus is the directory
# corpus/<program>/ beside the source, and must hold at least one file.
#
# With VORNEL_FUZZ (clang only, with AddressSanitizer and UBSan) the program is a libFuzzer
# program: scripts/fuzz runs it. In every other build it links the replay driver
# (testing/fuzz_replay_main.cc) instead, and the CTest test fuzz/<program>, labelled "fuzz", runs
# every input of the seed corpus through it once, so that the corpus stays a regression test in
# the release and the AddressSanitizer builds. The ThreadSanitizer build registers no such test: a
# replay runs one input at a time on one thread, which gives that sanitizer no race to show.
#
# The target vornel_fuzz_targets builds every fuzz program; ${CMAKE_BINARY_DIR}/fuzz_targets.txt
# lists them, one a line: name, program path, seed corpus directory (scripts/fuzz reads it).
add_custom_target(vornel_fuzz_targets)
set_property(GLOBAL PROPERTY VORNEL_FUZZ_TARGET_LINES "")

function(vornel_fuzz_target source library)
  get_filename_component(program ${source} NAME_WE)
  get_filename_component(source_dir ${CMAKE_CURRENT_SOURCE_DIR}/${source} DIRECTORY)
  set(corpus ${source_dir}/corpus/${program})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${program}: no seed corpus ${corpus}")
  endif()
  add_executable(${program} ${source})
  target_link_libraries(${program} PRIVATE ${library} ${ARGN})
  if(VORNEL_FUZZ)
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${program} PRIVATE vornel_fuzz_replay)
  endif()
  add_dependencies(vornel_fuzz_targets ${program})
  if(VORNEL_FUZZ)
    add_test(NAME fuzz/${program} COMMAND ${program} -runs=0 ${corpus})
  elseif(NOT VORNEL_TSAN)
    add_test(NAME fuzz/${program} COMMAND ${program} ${corpus})
  endif()
  if(NOT VORNEL_TSAN)
    set_tests_properties(fuzz/${program} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY VORNEL_FUZZ_TARGET_LINES
               "${program} $<TARGET_FILE:${program}> ${corpus}\n")
endfunction()

# Called once every subsystem is defined.
function(vornel_write_fuzz_target_list)
  get_property(lines GLOBAL PROPERTY VORNEL_FUZZ_TARGET_LINES)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}")
endfunction()
