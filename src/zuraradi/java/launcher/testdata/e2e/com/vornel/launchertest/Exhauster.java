package com.vornel.launchertest;

import java.util.ArrayList;
import java.util.List;

/** A program that runs out of heap and carries on, printing one line per time. */
public final class Exhauster {
  private Exhauster() {}

  public static void main(String[] args) {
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
