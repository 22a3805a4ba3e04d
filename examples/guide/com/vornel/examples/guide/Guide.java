package com.vornel.examples.guide;

import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;

/**
 * The user guide's program. "spin": burns CPU in one method and allocates in another for about two
 * seconds; "crash": writes through a null address; "loop N": counts to N, once a second.
 */
public final class Guide {
  private static final List<int[]> kept = new ArrayList<>();
  private static long sink;

  static long spin(long rounds) {
    long x = 1;
    for (long i = 0; i < rounds; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
    }
    return x;
  }

  static void allocate(int count) {
    for (int i = 0; i < count; i++) {
      int[] block = new int[256];
      if (i % 16 == 0) kept.add(block);
    }
  }

  static int step(int i, String label) {
    int square = i * i;
    return square + label.length();  // line:step
  }

  public static void main(String[] args) throws Exception {
    String mode = args.length > 0 ? args[0] : "spin";
    switch (mode) {
      case "spin": {
        System.out.println("pid " + ProcessHandle.current().pid());
        long end = System.nanoTime() + 2_000_000_000L;
        while (System.nanoTime() < end) {
          sink += spin(1_000_000);
          allocate(1000);
        }
        System.out.println("spun, kept " + kept.size());
        break;
      }
      case "crash": {
        Field f = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
        f.setAccessible(true);
        ((sun.misc.Unsafe) f.get(null)).putAddress(0, 42);
        break;
      }
      case "loop": {
        if (args.length < 2 || !args[1].matches("[0-9]{1,9}")) {
          usage();
        }
        int n = Integer.parseInt(args[1]);
        for (int i = 0; i < n; i++) {
          System.out.println("step " + step(i, "round"));
          Thread.sleep(1000);
        }
        break;
      }
      default:
        usage();
    }
  }

  static void usage() {
    System.err.println("usage: guide spin|crash|loop N");
    System.exit(2);
  }
}
