package com.vornel.agenttest;

import com.vornel.monitoring.runtime.AgentBridge;
import com.vornel.monitoring.runtime.instrumentation.LockInstrumenter;
import com.vornel.monitoring.runtime.management.NativeHelper;
import java.io.FileOutputStream;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.ReentrantLock;

/**
 * The packed test program of the lock contention profile. "profile FILE EMPTY_FILE": with period 1,
 * several threads contend on a synchronized block (critical) and on a ReentrantLock (locked, whose
 * waits the lock instrumentation reports, as instrumented code does); the program prints whether
 * the total contention time grew, then how much an Object.wait on a plain object added to it,
 * writes the profile to FILE, resets it and writes it again to EMPTY_FILE. "bench ROUNDS": the
 * contended work alone, for timing. "exit": the same contention, then System.exit. "histogram": keeps 12345 HistogramProbe objects, prints the
 * agent's object histogram, then the JDK's class histogram of this process. "histograms THREADS
 * ROUNDS": keeps as many probes while THREADS threads each take ROUNDS histograms at once, and
 * prints how many of them counted the probes wrong. "classes": asks five times for the loaded and
 * the initialized classes and prints whether each list held this class.
 */
public final class Contended {
  private static final Object monitor = new Object();
  private static final ReentrantLock lock = new ReentrantLock();
  private static final int THREADS = 4;
  private static long shared;

  // Holds the lock a little while, so that the other threads queue up behind it.
  private static void work() {
    long x = shared;
    for (int i = 0; i < 20_000; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
    }
    shared = x;
  }

  static void critical() {
    synchronized (monitor) {
      work();
    }
  }

  static void locked() {
    if (!lock.tryLock()) {
      LockInstrumenter.onMonitorContendedEnter();
      lock.lock();
      LockInstrumenter.onMonitorContendedEntered();
    }
    try {
      work();
    } finally {
      lock.unlock();
    }
  }

  // Until every thread is in `state`: they queue behind a monitor or lock the caller holds.
  private static void awaitAll(Thread[] threads, Thread.State state) throws InterruptedException {
    for (Thread thread : threads) {
      while (thread.getState() != state) {
        Thread.sleep(1);
      }
    }
  }

  private static void contend(int rounds, boolean instrumented) throws InterruptedException {
    if (instrumented) {
      // Both the monitor and the lock are certainly contended, whatever the scheduling: spinning
      // can take a briefly held monitor without the thread ever blocking, which records nothing.
      // The threads' first rounds queue behind the caller's monitor, then behind its lock.
      Thread[] threads;
      lock.lock();
      try {
        synchronized (monitor) {
          threads = startContending(rounds, true);
          awaitAll(threads, Thread.State.BLOCKED);
        }
        awaitAll(threads, Thread.State.WAITING);
      } finally {
        lock.unlock();
      }
      for (Thread thread : threads) {
        thread.join();
      }
      return;
    }
    for (Thread thread : startContending(rounds, false)) {
      thread.join();
    }
  }

  private static Thread[] startContending(int rounds, boolean instrumented) {
    Thread[] threads = new Thread[THREADS];
    for (int t = 0; t < THREADS; t++) {
      threads[t] = new Thread(() -> {
        for (int i = 0; i < rounds; i++) {
          critical();
          if (instrumented) {
            locked();
          } else {
            lock.lock();
            try {
              work();
            } finally {
              lock.unlock();
            }
          }
        }
      });
      threads[t].start();
    }
    return threads;
  }

  private static void export(String path) throws Exception {
    try (FileOutputStream out = new FileOutputStream(path)) {
      System.out.println("export " + AgentBridge.exportContentionzFormatImpl(false, out));
    }
  }

  /** The class the histogram test counts. */
  static final class HistogramProbe {
    long a;
    long b;
  }

  private static void histogram() throws Exception {
    HistogramProbe[] kept = new HistogramProbe[12345];
    for (int i = 0; i < kept.length; i++) {
      kept[i] = new HistogramProbe();
    }
    System.out.print(AgentBridge.exportObjectHistogramImpl());
    String jcmd = System.getProperty("java.home") + "/bin/jcmd";
    Process process = new ProcessBuilder(jcmd, Long.toString(ProcessHandle.current().pid()),
        "GC.class_histogram").redirectErrorStream(true).start();
    System.out.print(new String(process.getInputStream().readAllBytes()));
    System.out.println("jcmd status " + process.waitFor() + " kept " + kept.length);
  }

  // The probe's count in a histogram's text, -1 without its line.
  private static long probeCount(String histogram) {
    String row = "L" + HistogramProbe.class.getName().replace('.', '/') + "; : ";
    int at = histogram.indexOf("\n" + row);
    if (at < 0) return -1;
    int from = at + 1 + row.length();
    return Long.parseLong(histogram.substring(from, histogram.indexOf(' ', from)));
  }

  private static void histograms(int threads, int rounds) throws Exception {
    HistogramProbe[] kept = new HistogramProbe[12345];
    for (int i = 0; i < kept.length; i++) {
      kept[i] = new HistogramProbe();
    }
    AtomicInteger wrong = new AtomicInteger();
    Thread[] takers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      takers[t] = new Thread(() -> {
        for (int r = 0; r < rounds; r++) {
          long count = probeCount(AgentBridge.exportObjectHistogramImpl());
          if (count != kept.length) {
            wrong.incrementAndGet();
            System.out.println("counted " + count);
          }
        }
      });
      takers[t].start();
    }
    for (Thread taker : takers) {
      taker.join();
    }
    System.out.println("histograms wrong " + wrong.get() + " of " + threads * rounds);
  }

  private static void classes() {
    boolean found = true;
    for (int i = 0; i < 5; i++) {
      found &= Arrays.asList(NativeHelper.getLoadedClasses0()).contains(Contended.class);
      found &= Arrays.asList(NativeHelper.getInitializedClasses0()).contains(Contended.class);
    }
    System.out.println("classes found " + found);
  }

  public static void main(String[] args) throws Exception {
    if (args.length == 1 && args[0].equals("classes")) {
      classes();
      return;
    }
    if (args.length == 3 && args[0].equals("histograms")) {
      histograms(Integer.parseInt(args[1]), Integer.parseInt(args[2]));
      return;
    }
    if (args.length == 1 && args[0].equals("histogram")) {
      histogram();
      return;
    }
    if (args.length == 1 && args[0].equals("exit")) {
      AgentBridge.setContentionzPeriodImpl(1);
      contend(20, true);
      System.exit(0);  // the on-exit dump then runs under java.lang.Shutdown
    }
    if (args.length == 2 && args[0].equals("bench")) {
      contend(Integer.parseInt(args[1]), false);
      System.out.println("shared " + (shared & 1));
      return;
    }
    // A first run before the measured one: threads that meet a class being loaded or initialised
    // (the lock queue's nodes, LockSupport, the instrumentation) wait on its loading or
    // initialisation lock, a contention whose top frames are the class machinery's or the
    // queue's own. The reset below forgets what it recorded.
    for (String name : new String[] {"AbstractQueuedSynchronizer$Node",
        "AbstractQueuedSynchronizer$ExclusiveNode", "AbstractQueuedSynchronizer$SharedNode",
        "AbstractQueuedSynchronizer$ConditionNode", "LockSupport"}) {
      Class.forName("java.util.concurrent.locks." + name);
    }
    contend(5, true);
    AgentBridge.setContentionzPeriodImpl(1);
    System.out.println("reset " + AgentBridge.resetContentionzSummaryImpl());
    final long before = AgentBridge.getTotalContentionTimeImpl();
    contend(200, true);
    final long after = AgentBridge.getTotalContentionTimeImpl();
    System.out.println("total grew " + (after > before));

    // A plain object's wait is not lock contention: it starts no measured wait.
    final Object plain = new Object();
    Thread waiter = new Thread(() -> {
      synchronized (plain) {
        try {
          plain.wait(2000);
        } catch (InterruptedException e) {
          throw new RuntimeException(e);
        }
      }
    });
    waiter.start();
    waiter.join();
    System.out.println("plain wait added " + (AgentBridge.getTotalContentionTimeImpl() - after));

    export(args[1]);
    System.out.println("reset " + AgentBridge.resetContentionzSummaryImpl());
    export(args[2]);
  }

  private Contended() {}
}
