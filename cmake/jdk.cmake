# VORNEL_JDK_HOME: the installed JDK's directory, found at configure time from javac on the PATH
# (empty when there is none). The launcher uses it as its default JDK base; tests load its JVM.
if(NOT DEFINED VORNEL_JDK_HOME)
  find_program(VORNEL_JAVAC javac)
  set(jdk_home "")
  if(VORNEL_JAVAC)
    file(REAL_PATH "${VORNEL_JAVAC}" javac_real)
    get_filename_component(jdk_bin "${javac_real}" DIRECTORY)
    get_filename_component(jdk_home "${jdk_bin}" DIRECTORY)
  endif()
  set(VORNEL_JDK_HOME "${jdk_home}" CACHE PATH "The JDK the launcher finds by default")
endif()
# A JDK chosen with -DVORNEL_JDK_HOME=DIR also supplies the compiler of the Java test classes.
if(VORNEL_JDK_HOME AND NOT VORNEL_JAVAC)
  find_program(VORNEL_JAVAC javac HINTS "${VORNEL_JDK_HOME}/bin" NO_DEFAULT_PATH)
endif()
# The commands that run the JDK's compiler and archiver in the build. Each build step starts their
# JVM for a few files: the first compiler tier and the serial collector run it in about half the
# CPU time of the defaults, whose background compiler and collector threads such short runs do not
# repay. The compiler runs through cmake/javac_cache.py, which replays the class files of a compile
# another build directory (or an earlier build) already made from the same inputs.
set(VORNEL_JAVAC_CMD ${CMAKE_SOURCE_DIR}/cmake/javac_cache.py ${VORNEL_JAVAC}
    -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC)
set(VORNEL_JAR_CMD ${VORNEL_JDK_HOME}/bin/jar -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC)
