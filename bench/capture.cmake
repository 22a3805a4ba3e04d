# Snapshot capture and formatting at a breakpoint of a JVM created in the bench process: the stack
# is capture/CaptureTarget.java, compiled with its local variable tables; the JVM finds the bench's
# own JVMTI agent (Agent_OnLoad_zuvocapturebench) in the program, and the debugger's Java side is
# on its class path.
if(VORNEL_JAVAC AND VORNEL_JDK_HOME)
  set(capture_bench_classes ${CMAKE_CURRENT_BINARY_DIR}/capture_classes)
  set(capture_bench_java ${CMAKE_CURRENT_SOURCE_DIR}/capture/CaptureTarget.java)
  add_custom_command(
    OUTPUT ${capture_bench_classes}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${capture_bench_classes}
    COMMAND ${VORNEL_JAVAC} -g -d ${capture_bench_classes} ${capture_bench_java}
    COMMAND ${CMAKE_COMMAND} -E touch ${capture_bench_classes}/stamp
    DEPENDS ${capture_bench_java}
    COMMENT "Compiling the capture bench's stack")
  add_custom_target(capture_bench_classes DEPENDS ${capture_bench_classes}/stamp)
  vornel_bench(capture DEPS core zuvo_debuglets_java ${CMAKE_DL_LIBS})
  add_dependencies(capture_bench capture_bench_classes zuvo_java_agent_internals)
  set_target_properties(capture_bench PROPERTIES ENABLE_EXPORTS ON)
  target_include_directories(capture_bench SYSTEM PRIVATE
    ${VORNEL_JDK_HOME}/include ${VORNEL_JDK_HOME}/include/linux)
  target_compile_definitions(capture_bench PRIVATE
    VORNEL_CAPTURE_BENCH_CLASSES="${capture_bench_classes}"
    VORNEL_CAPTURE_BENCH_SOURCE="${capture_bench_java}"
    VORNEL_CAPTURE_BENCH_AGENT_CLASSES="${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/internals_classes"
    VORNEL_JVM_LIBRARY="${VORNEL_JDK_HOME}/lib/server/libjvm.so")
else()
  message(STATUS "capture bench skipped: no JDK")
endif()
