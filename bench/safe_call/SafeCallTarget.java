package com.vornel.bench;

// The methods the safe-call bench calls: through the safe method caller's interpreter, directly
// through JNI, and here under `java -Xint`, where main times one of them and prints
// "ns_per_call <mean>".
public class SafeCallTarget {
  private int value = 41;

  public int getValue() { return value; }

  public static int add(int a, int b) { return a + b; }

  // 4 + 8 * n instructions: 20 for the bench's n = 2.
  public static int loop(int n) {
    int s = 0;
    do {
      s += n;
      s++;
    } while (--n > 0);
    return s;
  }

  // Integer arithmetic, about 10 instructions per pass.
  public static int arith(int n) {
    int x = 1;
    for (int i = 0; i < n; i++) {
      x = x * 31 + (i ^ x);
    }
    return x;
  }

  public static void main(String[] args) {
    final String mode = args[0];
    final int calls = Integer.parseInt(args[1]);
    final int n = args.length > 2 ? Integer.parseInt(args[2]) : 0;
    final int which = mode.equals("getter") ? 0 : mode.equals("add") ? 1 : mode.equals("loop") ? 2 : 3;
    SafeCallTarget target = new SafeCallTarget();
    long sink = 0;
    for (int round = 0; round < 2; round++) {  // the first round warms up
      long start = System.nanoTime();
      if (which == 0) {
        for (int c = 0; c < calls; c++) sink += target.getValue();
      } else if (which == 1) {
        for (int c = 0; c < calls; c++) sink += add(c, 1);
      } else if (which == 2) {
        for (int c = 0; c < calls; c++) sink += loop(n);
      } else {
        for (int c = 0; c < calls; c++) sink += arith(n);
      }
      long elapsed = System.nanoTime() - start;
      if (round == 1) {
        System.out.println("ns_per_call " + ((double) elapsed / calls) + " sink " + sink);
      }
    }
  }
}
