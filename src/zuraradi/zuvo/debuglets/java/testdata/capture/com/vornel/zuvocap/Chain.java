package com.vornel.zuvocap;

// The call-stack tests' subject, compiled with full debug information; the tests set breakpoints
// at the lines that the comments name.
public class Chain {
  public static StackTraceElement[] seen;

  // Goes `depth` frames deep, alternating between this class and Hop, then records the stack.
  public static void down(int depth) {
    if (depth > 1) {
      Hop.up(depth - 1);
      return;
    }
    seen = Thread.currentThread().getStackTrace(); // line 14: the deepest frame
  }

  static class Hop {
    static void up(int depth) {
      down(depth - 1);
    }
  }

  public static int twice(int x) {
    int a = x + 1; // line 24: one location
    int b = a * 2; // line 25: another location of the same method
    return b;
  }

  // Bound by the tests to a native function that reads the calling thread's stack.
  public static native void probe();

  public static void callProbe() {
    probe();
  }
}
