package com.vornel.bench;

/**
 * An allocation-heavy program: each of `threads` threads runs the same fixed number of rounds, each
 * allocating a thousand byte arrays of 16 bytes to 4 KiB into a window of 16 Ki slots (so some
 * 32 MiB per thread stays reachable while the rest dies young), so that the wall time reflects
 * what slows allocation down.
 *   Churn THREADS ROUNDS
 */
public final class Churn {
  private static final int WINDOW = 1 << 14;
  private static final int PER_ROUND = 1000;

  static long churn(long rounds, long seed) {
    byte[][] window = new byte[WINDOW][];
    long x = seed;
    long sum = 0;
    int slot = 0;
    for (long r = 0; r < rounds; r++) {
      for (int i = 0; i < PER_ROUND; i++) {
        x = x * 6364136223846793005L + 1442695040888963407L;
        byte[] b = new byte[16 + (int) ((x >>> 33) & 4095)];
        b[0] = (byte) x;
        window[slot] = b;
        slot = (slot + 1) & (WINDOW - 1);
        sum += b.length;
      }
    }
    byte[] last = window[(int) (x & (WINDOW - 1))];
    return sum + (last == null ? 0 : last.length);
  }

  public static void main(String[] args) throws Exception {
    final int threads = Integer.parseInt(args[0]);
    final long rounds = Long.parseLong(args[1]);
    final long[] results = new long[threads];
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int index = t;
      workers[t] = new Thread(() -> results[index] = churn(rounds, index + 1));
      workers[t].start();
    }
    long all = 0;
    for (int t = 0; t < threads; t++) {
      workers[t].join();
      all ^= results[t];
    }
    System.out.println(all == 42 ? "unlikely" : "done");
  }

  private Churn() {}
}
