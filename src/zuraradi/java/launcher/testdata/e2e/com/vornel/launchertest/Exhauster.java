package com.vornel.launchertest;

import java.util.ArrayList;
import java.util.List;

/**
 * A program that runs out of heap and carries on, printing one line per time; "keep" instead ends
 * main on the OutOfMemoryError with the heap still full of the small arrays it chains.
 */
public final class Exhauster {
  private static Object[] held;

  private Exhauster() {}

  public static void main(String[] args) {
    if (args.length > 0 && args[0].equals("keep")) {
      while (true) held = new Object[] {held};
    }
    for (int round = 1; round <= 2; ++round) {
      List<long[]> kept = new ArrayList<>();
      try {
        while (true) kept.add(new long[1 << 20]);
      } catch (OutOfMemoryError e) {
        kept = null;
        System.out.println("caught " + round);
      }
    }
  }
}
