package com.vornel.bench;

/**
 * A CPU-bound program: each of `threads` threads runs the same fixed number of rounds of integer
 * mixing in a few small methods, so that the wall time reflects what slows the computation down.
 *   Burn THREADS ROUNDS
 */
public final class Burn {
  static long mix(long x) {
    x ^= x >>> 33;
    x *= 0xff51afd7ed558ccdL;
    x ^= x >>> 33;
    return x;
  }

  static long round(long seed) {
    long x = seed;
    for (int i = 0; i < 10_000; i++) {
      x = mix(x + i);
    }
    return x;
  }

  public static void main(String[] args) throws Exception {
    final int threads = Integer.parseInt(args[0]);
    final long rounds = Long.parseLong(args[1]);
    final long[] results = new long[threads];
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int index = t;
      workers[t] = new Thread(() -> {
        long x = index + 1;
        for (long r = 0; r < rounds; r++) {
          x = round(x);
        }
        results[index] = x;
      });
      workers[t].start();
    }
    long all = 0;
    for (int t = 0; t < threads; t++) {
      workers[t].join();
      all ^= results[t];
    }
    System.out.println(all == 42 ? "unlikely" : "done");
  }

  private Burn() {}
}
