package com.vornel.agenttest;

/** Keeps a given number of 1 KiB byte arrays, allocated in one method, until it exits. */
public final class HeapEstimate {
  private static final int ARRAY_BYTES = 1024;
  private static byte[][] kept;

  /** Fills `kept` with new arrays. */
  static void keep() {
    for (int i = 0; i < kept.length; i++) {
      kept[i] = new byte[ARRAY_BYTES];
    }
  }

  /** HeapEstimate COUNT: keeps COUNT arrays and prints how many. */
  public static void main(String[] args) {
    kept = new byte[Integer.parseInt(args[0])][];
    keep();
    System.out.println("kept " + kept.length);
  }
}
