# Expression compilation and evaluation against a JVM created in the bench process: the frame is
# expression/Conditions.java, compiled with its local variable tables; the JVM finds the bench's
# own JVMTI agent (Agent_OnLoad_zuvoexpressionbench) in the program.
if(VORNEL_JAVAC AND VORNEL_JDK_HOME)
  set(expression_bench_classes ${CMAKE_CURRENT_BINARY_DIR}/expression_classes)
  set(expression_bench_java ${CMAKE_CURRENT_SOURCE_DIR}/expression/Conditions.java)
  add_custom_command(
    OUTPUT ${expression_bench_classes}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${expression_bench_classes}
    COMMAND ${VORNEL_JAVAC} -g -d ${expression_bench_classes} ${expression_bench_java}
    COMMAND ${CMAKE_COMMAND} -E touch ${expression_bench_classes}/stamp
    DEPENDS ${expression_bench_java}
    COMMENT "Compiling the expression bench's frame")
  add_custom_target(expression_bench_classes DEPENDS ${expression_bench_classes}/stamp)
  vornel_bench(expression DEPS core zuvo_debuglets_java ${CMAKE_DL_LIBS})
  add_dependencies(expression_bench expression_bench_classes zuvo_java_agent_internals)
  set_target_properties(expression_bench PROPERTIES ENABLE_EXPORTS ON)
  target_include_directories(expression_bench SYSTEM PRIVATE
    ${VORNEL_JDK_HOME}/include ${VORNEL_JDK_HOME}/include/linux)
  target_compile_definitions(expression_bench PRIVATE
    VORNEL_EXPRESSION_BENCH_CLASSES="${expression_bench_classes}"
    VORNEL_EXPRESSION_BENCH_AGENT_JAR="${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/zuvo_java_agent_internals.jar"
    VORNEL_JVM_LIBRARY="${VORNEL_JDK_HOME}/lib/server/libjvm.so")
else()
  message(STATUS "expression bench skipped: no JDK")
endif()
