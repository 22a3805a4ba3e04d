package com.vornel.agenttest;

import java.io.OutputStream;

/** The natives of the packed profiling program's library (loaded with System.load). */
public final class NativeBurner {
  /** Starts a native thread the JVM does not know that burns `nanos` of its CPU time. */
  public static native void start(long nanos);

  public static native void join();

  public static native long processCpuNanos();

  public static native long threadCpuNanos();

  /** Writes the agent's CPU profile to the stream; false when the program lacks the function. */
  public static native boolean writeCpuProfile(OutputStream out);

  /**
   * Makes `count` local references in native code and, holding them, allocates, enters `lock` and
   * finds the class `name` (slashed); answers `count`, -1 when a JNI call failed.
   */
  public static native int holdReferences(int count, Object lock, String name);

  private NativeBurner() {}
}
