package com.vornel.agenttest;

/**
 * Calls a native through a few Java frames so that a test can compare the trace the agent grabs
 * inside the native with Thread.getStackTrace() of the same call. The native is bound by the test.
 */
public final class TraceProbe {
  /** Returns {the agent's StackTraceElement[], Thread.getStackTrace() taken in the native}. */
  static native Object[] grab(int depth, boolean jvmtiOnly);

  static Object[] inner(int depth, boolean jvmtiOnly, String unused) {
    return grab(depth, jvmtiOnly);
  }

  static Object[] middle(int depth, long unused, boolean jvmtiOnly) {
    Object[] result = inner(depth, jvmtiOnly, "x");
    return result;
  }

  public static Object[] outer(int depth, boolean jvmtiOnly) {
    int[] unused = new int[1];
    return middle(depth, unused.length, jvmtiOnly);
  }

  /** A nested class, for names built from class signatures. */
  static final class Nested {
    static int hot(int x) {
      return x * 3 + 1;
    }
  }

  /**
   * A class and method named with U+1D49E, a supplementary letter (escaped so that the source is
   * ASCII), and the letter U+00E9, for names the JVM keeps in modified UTF-8.
   */
  static final class \uD835\uDC9E {
    static int h\u00E9\uD835\uDC9E(int x) {
      return x * 5 + 2;
    }
  }

  private TraceProbe() {}
}
