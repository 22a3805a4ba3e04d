# Lock contention profiling overhead: a Java program of heavily contended locks run by the packed
# launcher with contention profiling on (the default) and off, and by the JDK's java plain and with
# its flight recorder.
find_program(HYPERFINE hyperfine)
if(HYPERFINE AND VORNEL_JAVAC)
  set(agent_contention_dir ${CMAKE_CURRENT_BINARY_DIR}/agent_contention)
  add_custom_command(
    OUTPUT ${agent_contention_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${agent_contention_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${agent_contention_dir}/classes
    COMMAND ${VORNEL_JAVAC} -d ${agent_contention_dir}/classes
            ${CMAKE_CURRENT_SOURCE_DIR}/agent_contention/Contend.java
    COMMAND ${VORNEL_JDK_HOME}/bin/jar --create --file ${agent_contention_dir}/contend.jar
            --main-class com.vornel.bench.Contend -C ${agent_contention_dir}/classes .
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack $<TARGET_FILE:java_launcher>
            ${agent_contention_dir}/contend.jar ${agent_contention_dir}/contend
    COMMAND ${CMAKE_COMMAND} -E touch ${agent_contention_dir}/stamp
    DEPENDS java_launcher ${CMAKE_CURRENT_SOURCE_DIR}/agent_contention/Contend.java
            ${PROJECT_SOURCE_DIR}/scripts/pack
    COMMENT "Packing the lock contention bench program")
  add_custom_target(agent_contention_app DEPENDS ${agent_contention_dir}/stamp)
  vornel_bench(agent_contention DEPS core)
  add_dependencies(agent_contention_bench agent_contention_app)
  target_compile_definitions(agent_contention_bench PRIVATE
    VORNEL_AGENT_CONTENTION_DIR="${agent_contention_dir}" VORNEL_JDK_HOME="${VORNEL_JDK_HOME}"
    VORNEL_HYPERFINE="${HYPERFINE}")
else()
  message(STATUS "agent_contention bench skipped: hyperfine or javac not found")
endif()
