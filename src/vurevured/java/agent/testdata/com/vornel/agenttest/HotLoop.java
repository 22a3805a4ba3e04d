package com.vornel.agenttest;

import com.vornel.monitoring.runtime.AgentBridge;
import com.vornel.monitoring.runtime.ProfileStatistics;
import com.vornel.monitoring.runtime.periodic.NativeHelper;
import java.io.FileOutputStream;
import java.util.concurrent.CountDownLatch;

/**
 * The packed test program of the perf map and the periodic thread dumps. "spin": keeps one method
 * hot long enough for the JIT to compile it. "sigquits": asks the agent for a thread dump every
 * second for a while, then stops it and waits as long again. "profile LIBRARY FILE": loads the
 * native library, lets a native thread burn 0.7 s of CPU time, then spins the hot method for 2 s
 * of its own thread's CPU time, prints the profiler's ticks and the process's CPU time over that
 * span, writes the agent's CPU profile to FILE through the library, and prints the real time all
 * that took. "references LIBRARY": loads the native library, whose method holds a hundred local
 * references while it allocates, waits for a monitor another thread holds until it sees the wait,
 * and loads a class; every contended wait is measured.
 */
public final class HotLoop {
  static long spin(long seed) {
    long x = seed;
    for (int i = 0; i < 1000; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
      x ^= x >>> 29;
    }
    return x;
  }

  static void profile(String library, String path) throws Exception {
    System.load(library);
    final ProfileStatistics before = AgentBridge.getProfileStatisticsImpl();
    final long cpuBefore = NativeBurner.processCpuNanos();
    // One busy thread at a time: while a pending SIGPROF waits for a thread the scheduler put
    // aside, the CPU time other threads use could not raise another.
    NativeBurner.start(700_000_000L);
    NativeBurner.join();
    long x = 1;
    final long end = NativeBurner.threadCpuNanos() + 2_000_000_000L;
    while (NativeBurner.threadCpuNanos() < end) {
      for (int i = 0; i < 1000; i++) {
        x = spin(x);
      }
    }
    final long cpu = NativeBurner.processCpuNanos() - cpuBefore;
    final ProfileStatistics after = AgentBridge.getProfileStatisticsImpl();
    System.out.println("ticks " + (after.totalTicks - before.totalTicks) + " cpu_nanos " + cpu);
    try (FileOutputStream out = new FileOutputStream(path)) {
      System.out.println("stream profile " + NativeBurner.writeCpuProfile(out));
    }
    System.out.println("spun " + (x & 1));
  }

  /** The class the native method loads. */
  static final class LoadedByNative {}

  static void references(String library) throws Exception {
    System.load(library);
    AgentBridge.setContentionzPeriodImpl(1);
    final Object lock = new Object();
    final Thread main = Thread.currentThread();
    final CountDownLatch held = new CountDownLatch(1);
    final Thread holder = new Thread(() -> {
      synchronized (lock) {
        held.countDown();
        while (main.getState() != Thread.State.BLOCKED) {
          Thread.onSpinWait();
        }
      }
    });
    holder.start();
    held.await();
    System.out.println("held " + NativeBurner.holdReferences(100, lock,
        LoadedByNative.class.getName().replace('.', '/')));
    holder.join();
  }

  public static void main(String[] args) throws Exception {
    System.out.println("pid " + ProcessHandle.current().pid());
    if (args.length == 3 && args[0].equals("profile")) {
      final long start = System.nanoTime();
      profile(args[1], args[2]);
      System.out.println("main_nanos " + (System.nanoTime() - start));
      return;
    }
    if (args.length == 2 && args[0].equals("references")) {
      references(args[1]);
      return;
    }
    if (args.length > 0 && args[0].equals("sigquits")) {
      NativeHelper.doSigQuits0(1);
      NativeHelper.doSigQuits0(60);  // ignored while the first one runs
      Thread.sleep(3500);
      NativeHelper.stopSigQuits0();
      System.out.println("stopped");
      Thread.sleep(2500);
      System.out.println("done");
      return;
    }
    long x = 1;
    final long end = System.nanoTime() + 3_000_000_000L;
    while (System.nanoTime() < end) {
      x = spin(x);
    }
    System.out.println("spun " + (x & 1));
  }

  private HotLoop() {}
}
