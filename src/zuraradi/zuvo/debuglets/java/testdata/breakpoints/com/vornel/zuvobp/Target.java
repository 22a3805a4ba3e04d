package com.vornel.zuvobp;

// The breakpoint tests' subject, compiled with full debug information; the tests set breakpoints
// at the lines that the comments name.
public class Target {
  public static int counter = 5;

  public static int compute(int i, String name) {
    int doubled = i * 2;
    Object box = new Object();
    int result = doubled + name.length(); // line 11: the breakpoint line
    return result + (box == null ? 1 : 0);
  }

  public static int blank(int a) {
    int b = a + 1;

    return b; // line 18: line 17 has no code
  }

  public static void loop(int from, int to) {
    for (int i = from; i < to; i++) {
      compute(i, "loop");
    }
  }

  public static void runThreads(int threads, int value) throws InterruptedException {
    Thread[] all = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      all[t] = new Thread(() -> compute(value, "thread"));
    }
    for (Thread thread : all) {
      thread.start();
    }
    for (Thread thread : all) {
      thread.join();
    }
  }

  // Locals that take two slots or hold floating-point bits, for conditions on them.
  public static long widen(int i) {
    long wide = 3_000_000_000L * i;
    double precise = i / 8.0;
    float fraction = -1.25f * i;
    char letter = (char) ('a' + i);
    long sum = wide + (long) (precise + fraction) + letter; // line 46: sum is not assigned yet
    return sum;
  }

  public static void widenLoop(int from, int to) {
    for (int i = from; i < to; i++) {
      widen(i);
    }
  }
}
