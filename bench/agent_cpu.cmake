# CPU profiling overhead: a CPU-bound Java program run by the packed launcher with the monitoring
# agent idle and sampling at 100 Hz, and by the JDK's java plain and with its flight recorder.
find_program(HYPERFINE hyperfine)
if(HYPERFINE AND VORNEL_JAVAC)
  set(agent_cpu_dir ${CMAKE_CURRENT_BINARY_DIR}/agent_cpu)
  add_custom_command(
    OUTPUT ${agent_cpu_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${agent_cpu_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${agent_cpu_dir}/classes
    COMMAND ${VORNEL_JAVAC} -d ${agent_cpu_dir}/classes
            ${CMAKE_CURRENT_SOURCE_DIR}/agent_cpu/Burn.java
    COMMAND ${VORNEL_JDK_HOME}/bin/jar --create --file ${agent_cpu_dir}/burn.jar
            --main-class com.vornel.bench.Burn -C ${agent_cpu_dir}/classes .
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack $<TARGET_FILE:java_launcher>
            ${agent_cpu_dir}/burn.jar ${agent_cpu_dir}/burn
    COMMAND ${CMAKE_COMMAND} -E touch ${agent_cpu_dir}/stamp
    DEPENDS java_launcher ${CMAKE_CURRENT_SOURCE_DIR}/agent_cpu/Burn.java
            ${PROJECT_SOURCE_DIR}/scripts/pack
    COMMENT "Packing the CPU profiling bench program")
  add_custom_target(agent_cpu_app DEPENDS ${agent_cpu_dir}/stamp)
  vornel_bench(agent_cpu DEPS core)
  add_dependencies(agent_cpu_bench agent_cpu_app)
  target_compile_definitions(agent_cpu_bench PRIVATE
    VORNEL_AGENT_CPU_DIR="${agent_cpu_dir}" VORNEL_JDK_HOME="${VORNEL_JDK_HOME}"
    VORNEL_HYPERFINE="${HYPERFINE}")
else()
  message(STATUS "agent_cpu bench skipped: hyperfine or javac not found")
endif()
