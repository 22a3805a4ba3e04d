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

  private NativeBurner() {}
}
