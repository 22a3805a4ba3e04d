# Safe method calls: small methods and an arithmetic loop (safe_call/SafeCallTarget.java) called
# through the safe method caller's interpreter in an in-process JVM, directly through JNI, and
# under `java -Xint` in a child process. The debugger's Java side (its class-path lookup) is on the
# JVM's class path, since the caller reads class files through it.
if(VORNEL_JAVAC)
  set(safe_call_dir ${CMAKE_CURRENT_BINARY_DIR}/safe_call)
  set(safe_call_src ${CMAKE_CURRENT_SOURCE_DIR}/safe_call/SafeCallTarget.java)
  vornel_jvm_bench(safe_call JAVA ${safe_call_src} CLASSES ${safe_call_dir}/classes
                   COMMENT "Compiling the safe-call bench's Java methods")
  target_compile_definitions(safe_call_bench PRIVATE
    VORNEL_SAFE_CALL_CLASSES="${safe_call_dir}/classes"
    VORNEL_SAFE_CALL_AGENT_CLASSES="${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/internals_classes"
    VORNEL_JDK_HOME="${VORNEL_JDK_HOME}")
else()
  message(STATUS "safe_call bench skipped: javac not found")
endif()
