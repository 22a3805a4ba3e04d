package com.vornel.bench;

import java.util.concurrent.locks.ReentrantLock;

/**
 * A program of heavily contended locks: each of `threads` threads runs the same number of rounds,
 * each entering a synchronized block and then a ReentrantLock shared by all threads and doing a
 * little work inside, so that most entries find the lock held and wait.
 *   Contend THREADS ROUNDS
 */
public final class Contend {
  private static final Object monitor = new Object();
  private static final ReentrantLock lock = new ReentrantLock();
  private static long shared;

  private static void work() {
    long x = shared;
    for (int i = 0; i < 200; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
    }
    shared = x;
  }

  public static void main(String[] args) throws Exception {
    final int threads = Integer.parseInt(args[0]);
    final long rounds = Long.parseLong(args[1]);
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      workers[t] = new Thread(() -> {
        for (long r = 0; r < rounds; r++) {
          synchronized (monitor) {
            work();
          }
          lock.lock();
          try {
            work();
          } finally {
            lock.unlock();
          }
        }
      });
      workers[t].start();
    }
    for (Thread worker : workers) {
      worker.join();
    }
    System.out.println(shared == 42 ? "unlikely" : "done");
  }

  private Contend() {}
}
