# Snapshot capture and formatting at a breakpoint of a JVM created in the bench process: the stack
# is capture/CaptureTarget.java, compiled with its local variable tables; the JVM finds the bench's
# own JVMTI agent (Agent_OnLoad_zuvocapturebench) in the program, and the debugger's Java side is
# on its class path.
if(VORNEL_JAVAC AND VORNEL_JDK_HOME)
  set(capture_bench_classes ${CMAKE_CURRENT_BINARY_DIR}/capture_classes)
  set(capture_bench_java ${CMAKE_CURRENT_SOURCE_DIR}/capture/CaptureTarget.java)
  vornel_jvm_bench(capture JAVA ${capture_bench_java} CLASSES ${capture_bench_classes}
                   DEBUG_INFO EXPORTS COMMENT "Compiling the capture bench's stack")
  target_compile_definitions(capture_bench PRIVATE
    VORNEL_CAPTURE_BENCH_CLASSES="${capture_bench_classes}"
    VORNEL_CAPTURE_BENCH_SOURCE="${capture_bench_java}"
    VORNEL_CAPTURE_BENCH_AGENT_CLASSES="${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/internals_classes"
    VORNEL_JVM_LIBRARY="${VORNEL_JDK_HOME}/lib/server/libjvm.so")
else()
  message(STATUS "capture bench skipped: no JDK")
endif()
