# Expression compilation and evaluation against a JVM created in the bench process: the frame is
# expression/Conditions.java, compiled with its local variable tables; the JVM finds the bench's
# own JVMTI agent (Agent_OnLoad_zuvoexpressionbench) in the program.
if(VORNEL_JAVAC AND VORNEL_JDK_HOME)
  set(expression_bench_classes ${CMAKE_CURRENT_BINARY_DIR}/expression_classes)
  set(expression_bench_java ${CMAKE_CURRENT_SOURCE_DIR}/expression/Conditions.java)
  vornel_jvm_bench(expression JAVA ${expression_bench_java} CLASSES ${expression_bench_classes}
                   DEBUG_INFO EXPORTS COMMENT "Compiling the expression bench's frame")
  target_compile_definitions(expression_bench PRIVATE
    VORNEL_EXPRESSION_BENCH_CLASSES="${expression_bench_classes}"
    VORNEL_EXPRESSION_BENCH_AGENT_JAR="${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/zuvo_java_agent_internals.jar"
    VORNEL_JVM_LIBRARY="${VORNEL_JDK_HOME}/lib/server/libjvm.so")
else()
  message(STATUS "expression bench skipped: no JDK")
endif()
