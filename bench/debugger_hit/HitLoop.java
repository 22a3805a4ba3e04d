package com.vornel.bench;

import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * The debugger hit bench's program: each thread calls a method that does about 20 microseconds of
 * compiled work, in a loop whose next line ("line:hit") carries the breakpoint under test. Prints
 * the mean time of one call in nanoseconds ("per call ns"), and in the snapshot mode also the
 * longest single call ("longest call ns") and the first ("first call ns": a snapshot armed before
 * the loop is hit there).
 *
 * <p>Arguments: threads, calls per thread, "mean", "longest" or "rounds" (prints the sized work's
 * rounds, "work rounds", and stops). The system property bench.rounds gives the rounds instead of
 * sizing them, so that runs compare the same work. With the system property bench.ready, the
 * program first calls {@link #ready} until that file exists (the breakpoint under test is set
 * then).
 */
public final class HitLoop {
  static volatile long sink;
  static int workRounds = 1000;
  static long timedStart;
  static long firstCall;

  static long work(long seed) {
    long x = seed;
    for (int i = 0; i < workRounds; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
      x ^= x >>> 29;
    }
    return x;
  }

  static void loop(long calls) {
    for (long c = 0; c < calls; c++) {
      long r = work(c);
      sink = r; // line:hit
    }
  }

  static long longestOf(long calls) {
    long longest = 0;
    for (long c = 0; c < calls; c++) {
      long start = System.nanoTime();
      long r = work(c);
      sink = r; // line:timed
      long took = System.nanoTime() - start;
      if (c == 0) {
        firstCall = took;
      }
      longest = Math.max(longest, took);
    }
    return longest;
  }

  static void ready() {
    sink++; // line:ready
  }

  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[0]);
    long calls = Long.parseLong(args[1]);
    boolean longest = args[2].equals("longest");
    // Compile work() (a third of a second of calls), then size it to about 20 microseconds.
    long warm = System.nanoTime();
    for (int i = 0; System.nanoTime() - warm < 300_000_000L; i++) {
      sink += work(i);
    }
    String rounds = System.getProperty("bench.rounds");
    if (rounds != null) {
      workRounds = Integer.parseInt(rounds);
    } else {
      long start = System.nanoTime();
      for (int i = 0; i < 5000; i++) {
        sink += work(i);
      }
      double nanosPerRound = (System.nanoTime() - start) / 5000.0 / workRounds;
      workRounds = Math.max(1, (int) (20000 / nanosPerRound));
    }
    if (args[2].equals("rounds")) {
      System.out.println("work rounds " + workRounds);
      return;
    }

    String ready = System.getProperty("bench.ready");
    if (ready != null) {
      long deadline = System.nanoTime() + 120_000_000_000L;
      while (!Files.exists(Paths.get(ready))) {
        if (System.nanoTime() > deadline) {
          System.out.println("never ready");
          System.exit(3);
        }
        ready();
        Thread.sleep(5);
      }
    }
    if (longest) {
      // A static start keeps main's variables at the breakpoint what they were.
      timedStart = System.nanoTime();
      long longestCall = longestOf(calls);
      double perCall = (double) (System.nanoTime() - timedStart) / calls;
      System.out.println("longest call ns " + longestCall);
      System.out.println("first call ns " + firstCall);
      System.out.println("per call ns " + perCall);
      return;
    }
    Thread[] all = new Thread[threads];
    long[] nanos = new long[threads];
    for (int t = 0; t < threads; t++) {
      final int id = t;
      all[t] = new Thread(() -> {
        loop(calls / 10);
        long begin = System.nanoTime();
        loop(calls);
        nanos[id] = System.nanoTime() - begin;
      });
    }
    for (Thread thread : all) {
      thread.start();
    }
    long total = 0;
    for (int t = 0; t < threads; t++) {
      all[t].join();
      total += nanos[t];
    }
    System.out.println("per call ns " + (double) total / threads / calls);
  }

  private HitLoop() {}
}
