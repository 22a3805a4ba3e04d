# Heap sampling overhead: an allocation-heavy Java program run by the packed launcher with heap
# profiles off and with the tlab kind at the default interval, and by the JDK's java plain and
# with its flight recorder.
find_program(HYPERFINE hyperfine)
if(HYPERFINE AND VORNEL_JAVAC)
  set(agent_heap_dir ${CMAKE_CURRENT_BINARY_DIR}/agent_heap)
  add_custom_command(
    OUTPUT ${agent_heap_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${agent_heap_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${agent_heap_dir}/classes
    COMMAND ${VORNEL_JAVAC} -d ${agent_heap_dir}/classes
            ${CMAKE_CURRENT_SOURCE_DIR}/agent_heap/Churn.java
    COMMAND ${VORNEL_JDK_HOME}/bin/jar --create --file ${agent_heap_dir}/churn.jar
            --main-class com.vornel.bench.Churn -C ${agent_heap_dir}/classes .
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack $<TARGET_FILE:java_launcher>
            ${agent_heap_dir}/churn.jar ${agent_heap_dir}/churn
    COMMAND ${CMAKE_COMMAND} -E touch ${agent_heap_dir}/stamp
    DEPENDS java_launcher ${CMAKE_CURRENT_SOURCE_DIR}/agent_heap/Churn.java
            ${PROJECT_SOURCE_DIR}/scripts/pack
    COMMENT "Packing the heap sampling bench program")
  add_custom_target(agent_heap_app DEPENDS ${agent_heap_dir}/stamp)
  vornel_bench(agent_heap DEPS core)
  add_dependencies(agent_heap_bench agent_heap_app)
  target_compile_definitions(agent_heap_bench PRIVATE
    VORNEL_AGENT_HEAP_DIR="${agent_heap_dir}" VORNEL_JDK_HOME="${VORNEL_JDK_HOME}"
    VORNEL_HYPERFINE="${HYPERFINE}")
else()
  message(STATUS "agent_heap bench skipped: hyperfine or javac not found")
endif()
