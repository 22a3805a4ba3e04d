# Safe method calls: small methods and an arithmetic loop (safe_call/SafeCallTarget.java) called
# through the safe method caller's interpreter in an in-process JVM, directly through JNI, and
# under `java -Xint` in a child process. The debugger's Java side (its class-path lookup) is on the
# JVM's class path, since the caller reads class files through it.
if(VORNEL_JAVAC)
  set(safe_call_dir ${CMAKE_CURRENT_BINARY_DIR}/safe_call)
  set(safe_call_src ${CMAKE_CURRENT_SOURCE_DIR}/safe_call/SafeCallTarget.java)
  add_custom_command(
    OUTPUT ${safe_call_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${safe_call_dir}
    COMMAND ${VORNEL_JAVAC} -d ${safe_call_dir}/classes ${safe_call_src}
    COMMAND ${CMAKE_COMMAND} -E touch ${safe_call_dir}/stamp
    DEPENDS ${safe_call_src}
    COMMENT "Compiling the safe-call bench's Java methods")
  add_custom_target(safe_call_classes DEPENDS ${safe_call_dir}/stamp)
  vornel_bench(safe_call DEPS core zuvo_debuglets_java ${CMAKE_DL_LIBS})
  add_dependencies(safe_call_bench safe_call_classes zuvo_java_agent_internals)
  target_include_directories(safe_call_bench SYSTEM PRIVATE
    ${VORNEL_JDK_HOME}/include ${VORNEL_JDK_HOME}/include/linux)
  target_compile_definitions(safe_call_bench PRIVATE
    VORNEL_SAFE_CALL_CLASSES="${safe_call_dir}/classes"
    VORNEL_SAFE_CALL_AGENT_CLASSES="${PROJECT_BINARY_DIR}/src/zuraradi/zuvo/debuglets/java/internals_classes"
    VORNEL_JDK_HOME="${VORNEL_JDK_HOME}")
else()
  message(STATUS "safe_call bench skipped: javac not found")
endif()
