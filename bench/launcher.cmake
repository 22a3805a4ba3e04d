# Start-up of the packed hello application against the JDK's own launcher (java -cp hello.jar),
# both with the same JVM options: wall time in interleaved rounds, peak memory through wait4.
# The packed application on our allocator is also compared with the same application packed from a
# launcher that runs on the C library's allocator (its stand-ins for the allocator's own names).
# Real applications (rhino, clojure; installed by scripts/lib.sh as bench peers) are packed from the
# jars their packages install and started against java -jar: wall, CPU time and peak memory.
find_program(HYPERFINE hyperfine)
if(HYPERFINE)
  vornel_bench(launcher DEPS launcher)
  add_dependencies(launcher_bench launcher_e2e_apps)
  target_compile_definitions(launcher_bench PRIVATE
    VORNEL_E2E_DIR="${PROJECT_BINARY_DIR}/src/zuraradi/java/launcher/e2e"
    VORNEL_JDK_HOME="${VORNEL_JDK_HOME}" VORNEL_HYPERFINE="${HYPERFINE}")
  if(NOT VORNEL_SANITIZE AND NOT VORNEL_TSAN)
    get_target_property(launcher_bench_sources java_launcher SOURCES)
    get_target_property(launcher_bench_source_dir java_launcher SOURCE_DIR)
    get_target_property(launcher_bench_link_options java_launcher LINK_OPTIONS)
    add_executable(java_launcher_glibc ${launcher_bench_source_dir}/${launcher_bench_sources})
    target_link_libraries(java_launcher_glibc PRIVATE launcher java_agent)
    target_link_options(java_launcher_glibc PRIVATE ${launcher_bench_link_options})
    set_target_properties(java_launcher_glibc PROPERTIES VORNEL_WITHOUT_ALLOCATOR ON)
    set(launcher_bench_glibc_app ${CMAKE_CURRENT_BINARY_DIR}/hello_glibc)
    add_custom_command(
      OUTPUT ${launcher_bench_glibc_app}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack $<TARGET_FILE:java_launcher_glibc>
              ${PROJECT_BINARY_DIR}/src/zuraradi/java/launcher/e2e/hello.jar
              ${launcher_bench_glibc_app}
      DEPENDS java_launcher_glibc launcher_e2e_apps ${PROJECT_SOURCE_DIR}/scripts/pack
      COMMENT "Packing hello with the launcher on the C library's allocator")
    add_custom_target(launcher_bench_glibc_app DEPENDS ${launcher_bench_glibc_app})
    add_dependencies(launcher_bench launcher_bench_glibc_app)
    target_compile_definitions(launcher_bench PRIVATE
      VORNEL_GLIBC_HELLO="${launcher_bench_glibc_app}")
  endif()
  foreach(app rhino clojure)
    string(TOUPPER ${app} app_upper)
    find_file(LAUNCHER_BENCH_${app_upper}_JAR ${app}.jar PATHS /usr/share/java NO_DEFAULT_PATH)
    if(LAUNCHER_BENCH_${app_upper}_JAR)
      set(packed ${CMAKE_CURRENT_BINARY_DIR}/${app}_packed)
      add_custom_command(
        OUTPUT ${packed}
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack $<TARGET_FILE:java_launcher>
                ${LAUNCHER_BENCH_${app_upper}_JAR} ${packed}
        DEPENDS java_launcher ${LAUNCHER_BENCH_${app_upper}_JAR} ${PROJECT_SOURCE_DIR}/scripts/pack
        COMMENT "Packing ${app} for the launcher bench")
      add_custom_target(launcher_bench_${app} DEPENDS ${packed})
      add_dependencies(launcher_bench launcher_bench_${app})
      target_compile_definitions(launcher_bench PRIVATE
        VORNEL_${app_upper}_JAR="${LAUNCHER_BENCH_${app_upper}_JAR}"
        VORNEL_${app_upper}_APP="${packed}")
    else()
      message(STATUS "launcher bench: no ${app}.jar, its start-up rows are skipped")
    endif()
  endforeach()
else()
  message(STATUS "launcher bench skipped: hyperfine not found")
endif()
