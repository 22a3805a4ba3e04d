# Start-up of the packed hello application against the JDK's own launcher (java -cp hello.jar),
# both with the same JVM options: wall time in interleaved rounds, peak memory through wait4.
find_program(HYPERFINE hyperfine)
if(HYPERFINE)
  vornel_bench(launcher DEPS launcher)
  add_dependencies(launcher_bench launcher_e2e_apps)
  target_compile_definitions(launcher_bench PRIVATE
    VORNEL_E2E_DIR="${PROJECT_BINARY_DIR}/src/zuraradi/java/launcher/e2e"
    VORNEL_JDK_HOME="${VORNEL_JDK_HOME}" VORNEL_HYPERFINE="${HYPERFINE}")
else()
  message(STATUS "launcher bench skipped: hyperfine not found")
endif()
