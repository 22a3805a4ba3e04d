package com.vornel.agenttest;

import com.vornel.monitoring.runtime.periodic.NativeHelper;

/**
 * The packed test program of the perf map and the periodic thread dumps. "spin": keeps one method
 * hot long enough for the JIT to compile it. "sigquits": asks the agent for a thread dump every
 * second for a while, then stops it and waits as long again.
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

  public static void main(String[] args) throws Exception {
    System.out.println("pid " + ProcessHandle.current().pid());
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
