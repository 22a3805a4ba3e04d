# Breakpoint hits of the debugger against the JVM's floor and JDWP: the bench program
# (debugger_hit/HitLoop.java) packed with the launcher and the debugger's Java side, the JDWP
# client (JdiHit.java) and a JVMTI agent whose breakpoint callback does nothing (nop_agent.cc).
if(VORNEL_JAVAC)
  set(debugger_hit_dir ${CMAKE_CURRENT_BINARY_DIR}/debugger_hit)
  set(debugger_hit_src ${CMAKE_CURRENT_SOURCE_DIR}/debugger_hit)
  set(debugger_hit_internals
      ${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/zuvo_java_agent_internals.jar)
  add_library(debugger_hit_nop_agent MODULE ${debugger_hit_src}/nop_agent.cc)
  target_include_directories(debugger_hit_nop_agent SYSTEM PRIVATE
    ${VORNEL_JDK_HOME}/include ${VORNEL_JDK_HOME}/include/linux)
  add_custom_command(
    OUTPUT ${debugger_hit_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${debugger_hit_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${debugger_hit_dir}/classes
            ${debugger_hit_dir}/internals ${debugger_hit_dir}/jdi
    COMMAND ${VORNEL_JAVAC} -g -d ${debugger_hit_dir}/classes ${debugger_hit_src}/HitLoop.java
    COMMAND ${VORNEL_JAVAC} -d ${debugger_hit_dir}/jdi ${debugger_hit_src}/JdiHit.java
    COMMAND ${CMAKE_COMMAND} -E chdir ${debugger_hit_dir}/internals
            ${VORNEL_JDK_HOME}/bin/jar --extract --file ${debugger_hit_internals}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${debugger_hit_dir}/internals/META-INF
    COMMAND ${VORNEL_JDK_HOME}/bin/jar --create --file ${debugger_hit_dir}/hit_loop.jar
            --main-class com.vornel.bench.HitLoop -C ${debugger_hit_dir}/classes .
            -C ${debugger_hit_dir}/internals .
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/pack $<TARGET_FILE:java_launcher>
            ${debugger_hit_dir}/hit_loop.jar ${debugger_hit_dir}/hit_loop
    COMMAND ${CMAKE_COMMAND} -E touch ${debugger_hit_dir}/stamp
    DEPENDS java_launcher zuvo_java_agent_internals ${debugger_hit_internals}
            ${debugger_hit_src}/HitLoop.java ${debugger_hit_src}/JdiHit.java
            ${PROJECT_SOURCE_DIR}/scripts/pack
    COMMENT "Packing the debugger hit bench program")
  add_custom_target(debugger_hit_app DEPENDS ${debugger_hit_dir}/stamp)
  vornel_bench(debugger_hit DEPS core zuvo_debuglets_java)
  add_dependencies(debugger_hit_bench debugger_hit_app debugger_hit_nop_agent)
  target_compile_definitions(debugger_hit_bench PRIVATE
    VORNEL_DEBUGGER_HIT_DIR="${debugger_hit_dir}"
    VORNEL_DEBUGGER_HIT_SOURCE="${debugger_hit_src}/HitLoop.java"
    VORNEL_DEBUGGER_HIT_NOP_AGENT="$<TARGET_FILE:debugger_hit_nop_agent>"
    VORNEL_JDK_HOME="${VORNEL_JDK_HOME}")
else()
  message(STATUS "debugger_hit bench skipped: javac not found")
endif()
