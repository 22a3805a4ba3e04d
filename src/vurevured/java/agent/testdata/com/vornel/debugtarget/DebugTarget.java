package com.vornel.debugtarget;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The program the debugger's end-to-end tests set breakpoints in. The lines the tests name carry a
 * marker comment ("line:" and a name); the tests find their numbers in this file.
 *
 * <p>Every mode first calls {@link #ready} until the update of the breakpoint "zz-ready" is in the
 * hub directory: the agent sets all breakpoints of a list in one pass, so the others are set then.
 */
public final class DebugTarget {
  static volatile long sink;
  static volatile boolean stopProgress;
  static volatile int progressCount;

  public static void main(String[] args) throws Exception {
    Path hub = Paths.get(System.getProperty("com.vornel.zuvo.hub.dir"));
    switch (args[0]) {
      case "recursion":
        recursion(hub);
        break;
      case "loop":
        awaitUpdate(hub, "zz-ready");
        for (int i = 0; i < Integer.parseInt(args[1]); i++) {
          work(i);
        }
        break;
      case "costly":
        costly(hub);
        break;
      case "logpoint":
        logpoint(hub, Integer.parseInt(args[1]), Long.parseLong(args[2]));
        break;
      case "later":
        awaitUpdate(hub, "zz-ready");
        LaterLoaded.run(5);
        awaitDone(hub);
        break;
      case "removed":
        removed(hub);
        break;
      case "wait": {
        long start = System.nanoTime();
        awaitUpdate(hub, args[1]);
        System.out.println("waited millis " + (System.nanoTime() - start) / 1000000);
        break;
      }
      case "canary":
        canary(hub, args[1], Long.parseLong(args[2]));
        break;
      case "enabled-calls":
        awaitEnabledCalls(Integer.parseInt(args[1]));
        break;
      case "descriptors":
        awaitUpdate(hub, "zz-ready");
        descriptors();
        break;
      case "exit":
        break;
      case "await-log":
        awaitLog(args[1]);
        break;
      case "last":
        // Once the agent logged `args[1]`, one call of the line and the program ends: nothing sent
        // before warms the agent's path to the hub.
        awaitLog(args[1]);
        work(0);
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.println("main done at " + System.currentTimeMillis());
  }

  // Prints a line "fd N TARGET exec=inherited|closed" for each open descriptor of the process: what
  // a child that it started without closing them (system(3)) would find open.
  static void descriptors() throws Exception {
    try (java.util.stream.Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
      for (Path fd : (Iterable<Path>) fds::iterator) {
        String target;
        String flags = "";
        try {
          target = Files.readSymbolicLink(fd).toString();
          for (String line : Files.readAllLines(Paths.get("/proc/self/fdinfo", fd.toString()
              .substring(fd.toString().lastIndexOf('/') + 1)))) {
            if (line.startsWith("flags:")) {
              flags = line.substring(6).trim();
            }
          }
        } catch (java.io.IOException e) {
          continue; // the listing's own descriptor, closed by now
        }
        boolean closed = (Integer.parseInt(flags, 8) & 02000000) != 0;
        System.out.println("fd " + fd.getFileName() + " " + target + " exec="
            + (closed ? "closed" : "inherited"));
      }
    }
  }

  static void ready() {
    sink++; // line:ready
  }

  static void done() {
    sink--; // line:done
  }

  // Hits the "done" line until the update of breakpoint "zz-done" is in the hub (at most a minute):
  // the agent sends updates in the order of the hits, so the updates of the breakpoints hit before
  // are there too.
  static void awaitDone(Path hub) throws InterruptedException {
    Path update = hub.resolve("updates").resolve("zz-done.v2proto");
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (!Files.exists(update)) {
      if (System.nanoTime() > deadline) {
        System.out.println("no update of zz-done");
        System.exit(3);
      }
      done();
      Thread.sleep(5);
    }
  }

  static void work(int i) {
    sink += i; // line:work
  }

  // Hits the "ready" line until the update of breakpoint `id` is in the hub (at most a minute).
  static void awaitUpdate(Path hub, String id) throws InterruptedException {
    if (Boolean.getBoolean("debugtarget.noready")) {
      return; // run without the debugger
    }
    Path update = hub.resolve("updates").resolve(id + ".v2proto");
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (!Files.exists(update)) {
      if (System.nanoTime() > deadline) {
        System.out.println("no update of " + id);
        System.exit(3);
      }
      ready();
      Thread.sleep(5);
    }
  }

  // Waits (at most a minute) until a log file of this process holds `text`: for what the agent only
  // logs, so that the program does not end before the agent got there.
  static void awaitLog(String text) throws Exception {
    Path dir = Paths.get(System.getenv("VORNEL_LOG_DIR"));
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (System.nanoTime() < deadline) {
      try (java.util.stream.Stream<Path> files = Files.list(dir)) {
        for (Path file : (Iterable<Path>) files::iterator) {
          if (Files.isRegularFile(file) && new String(Files.readAllBytes(file)).contains(text)) {
            return;
          }
        }
      }
      Thread.sleep(5);
    }
    System.out.println("no log record with " + text);
  }

  // Waits (at most a minute) until the hub client stand-in has answered `calls` isEnabled calls.
  static void awaitEnabledCalls(int calls) throws Exception {
    java.lang.reflect.Method count =
        Class.forName("com.vornel.zuraradi.zuvo.debuglets.java.CravelHubClientV2")
            .getMethod("enabledCalls");
    long deadline = System.nanoTime() + 60_000_000_000L;
    while ((Integer) count.invoke(null) < calls && System.nanoTime() < deadline) {
      Thread.sleep(5);
    }
  }

  // Two lines at the bottom of a 2000-frame recursion, for a breakpoint each, while another thread
  // counts its steps: prints, for each line, how long the hitting thread stood still there, how
  // many steps the other took meanwhile and how long it was held.
  static void recursion(Path hub) throws Exception {
    awaitUpdate(hub, "zz-ready");
    final int mask = (1 << 20) - 1;
    final long[] steps = new long[mask + 1];
    final ProgressSamples samples = new ProgressSamples();
    Thread progress = new Thread(() -> {
      int n = 0;
      while (!stopProgress) {
        steps[n & mask] = System.nanoTime();
        progressCount = ++n;
        if ((n & ProgressSamples.STEPS_APART) == 0) {
          samples.take();
        }
      }
    });
    progress.start();
    while (samples.taken < 4) {
      Thread.onSpinWait();
    }
    awaitIdleCompilers();
    recurse(2000);
    // Two more samples, so that one is surely taken after the stalls.
    int taken = samples.taken;
    while (samples.taken < taken + 2) {
      Thread.onSpinWait();
    }
    stopProgress = true;
    progress.join();
    report("", stallWindows[0], steps, progressCount, samples);
    report(" 2", stallWindows[1], steps, progressCount, samples);
  }

  // Returns once the JIT has finished nothing for 50 ms (at most 10 s). The first milliseconds of
  // the progress loop compile it and the code it calls: a thread that asks for a compilation takes
  // the compile queue's lock and wakes a compiler thread, and on a loaded machine the progress
  // thread stood blocked there (on the lock, or in the wake-up) for milliseconds inside the first
  // stall, a hold that no snapshot made.
  static void awaitIdleCompilers() throws InterruptedException {
    java.lang.management.CompilationMXBean jit =
        java.lang.management.ManagementFactory.getCompilationMXBean();
    long deadline = System.nanoTime() + 10_000_000_000L;
    long compiled = jit.getTotalCompilationTime();
    for (int idle = 0; idle < 5 && System.nanoTime() < deadline; ) {
      Thread.sleep(10);
      long now = jit.getTotalCompilationTime();
      idle = now == compiled ? idle + 1 : 0;
      compiled = now;
    }
  }

  // What the progress thread did in `window`: its lines carry `tag` after their first word.
  static void report(String tag, long[] window, long[] steps, int total, ProgressSamples samples) {
    final int mask = steps.length - 1;
    int inside = 0;
    // The ring keeps the last steps only: gaps are measured from the oldest step it still has.
    long previous = total > mask + 1 ? Math.max(window[0], steps[total & mask]) : window[0];
    long longestGap = 0;
    for (int i = Math.max(0, total - mask - 1); i < total; i++) {
      long t = steps[i & mask];
      if (t > window[0] && t < window[1]) {
        inside++;
        longestGap = Math.max(longestGap, t - previous);
        previous = t;
      }
    }
    longestGap = Math.max(longestGap, window[1] - previous);
    System.out.println("stall" + tag + " micros " + (window[1] - window[0]) / 1000);
    System.out.println("stall" + tag + " waited micros " + (window[3] - window[2]) / 1000);
    System.out.println("progress" + tag + " steps inside the stall " + inside);
    System.out.println("longest" + tag + " progress gap micros " + longestGap / 1000);
    long held = samples.heldAround(window);
    System.out.println("progress" + tag + " held micros " + (held < 0 ? -1 : held / 1000));
    // On the clock of System.nanoTime, which the JVM's logs can be asked to use.
    System.out.println("stall" + tag + " from nanos " + window[0]);
    System.out.println("stall" + tag + " to nanos " + window[1]);
    System.out.println("progress" + tag + " held from nanos " + samples.heldFrom);
    System.out.println("progress" + tag + " held to nanos " + samples.heldTo);
  }

  // What the progress thread records of itself every few thousand steps, on the path it runs
  // anyway (a sample taken on request only would run code the loop's compiled form never ran):
  // {when, CPU time, time spent waiting for a CPU}. Of the time between two samples, what the
  // thread neither ran nor waited for a CPU it was held: a thread that the machine's load keeps
  // from running waits for a CPU, a suspended or blocked one does not.
  static final class ProgressSamples {
    static final int STEPS_APART = (1 << 12) - 1;
    static final int SIZE = 1 << 14;
    final long[] when = new long[SIZE];
    final long[] cpu = new long[SIZE];
    final long[] waited = new long[SIZE];
    final byte[] buffer = new byte[128];
    final java.lang.management.ThreadMXBean threads =
        java.lang.management.ManagementFactory.getThreadMXBean();
    java.io.RandomAccessFile schedstat;
    volatile int taken;
    long heldFrom;
    long heldTo;

    // Called on the progress thread only.
    void take() {
      try {
        if (schedstat == null) {
          schedstat = new java.io.RandomAccessFile("/proc/thread-self/schedstat", "r");
        }
        long ran = threads.getCurrentThreadCpuTime();
        // Run time, time waiting on a run queue and time slices, in nanoseconds.
        schedstat.seek(0);
        int length = schedstat.read(buffer);
        int at = 0;
        while (at < length && buffer[at] != ' ') {
          at++;
        }
        long wait = 0;
        for (at++; at < length && buffer[at] >= '0' && buffer[at] <= '9'; at++) {
          wait = wait * 10 + (buffer[at] - '0');
        }
        int slot = taken & (SIZE - 1);
        when[slot] = System.nanoTime();
        cpu[slot] = ran;
        waited[slot] = wait;
        taken = taken + 1;
      } catch (java.io.IOException e) {
        throw new java.io.UncheckedIOException(e);
      }
    }

    // The time the thread was held between the last sample before the window and the first after
    // it, which heldFrom and heldTo keep (the clocks differ by a few microseconds: a thread that never stopped can come out below
    // 0); -1 when the samples do not reach that far back.
    long heldAround(long[] window) {
      int last = taken - 1;
      int after = -1;
      int before = -1;
      for (int i = last; i >= Math.max(0, taken - SIZE); i--) {
        long t = when[i & (SIZE - 1)];
        if (t >= window[1]) {
          after = i;
        } else if (t <= window[0]) {
          before = i;
          break;
        }
      }
      if (before < 0 || after < 0) {
        return -1;
      }
      int b = before & (SIZE - 1);
      int a = after & (SIZE - 1);
      heldFrom = when[b];
      heldTo = when[a];
      return Math.max(0, (when[a] - when[b]) - (cpu[a] - cpu[b]) - (waited[a] - waited[b]));
    }
  }

  // Each line's stall: {from, to} by System.nanoTime, then the hitting thread's time on a run
  // queue at its start and at its end, which the machine's load adds to the stall.
  static final long[][] stallWindows = {new long[4], new long[4]};

  // The calling thread's time waiting for a CPU so far, in nanoseconds.
  static long runQueueNanos() {
    try {
      String[] fields =
          new String(Files.readAllBytes(Paths.get("/proc/thread-self/schedstat"))).trim().split(" ");
      return Long.parseLong(fields[1]);
    } catch (java.io.IOException e) {
      throw new java.io.UncheckedIOException(e);
    }
  }

  // One link of the chain that the bottom frame holds: the snapshot expands the links one after
  // another until its budget is spent, which keeps the hitting thread busy with reads of its own
  // for far longer than the scheduler's gaps in the other thread.
  static final class Link {
    final int index;
    Link next;

    Link(int index) {
      this.index = index;
    }
  }

  static final Link CHAIN = chain(20_000);

  static Link chain(int length) {
    Link head = null;
    for (int i = length; i > 0; i--) {
      Link link = new Link(i);
      link.next = head;
      head = link;
    }
    return head;
  }

  // Each frame holds one argument.
  static void recurse(int depth) {
    if (depth > 1) {
      recurse(depth - 1);
      return;
    }
    bottom(stallWindows, "bottom");
  }

  static void bottom(long[][] windows, String label) {
    int remaining = label.length() - 6;
    Link links = CHAIN;
    long[] first = windows[0];
    long[] second = windows[1];
    first[2] = runQueueNanos();
    first[0] = System.nanoTime();
    sink = remaining + label.length() + links.index; // line:bottom
    first[1] = System.nanoTime();
    first[3] = runQueueNanos();
    second[2] = runQueueNanos();
    second[0] = System.nanoTime();
    sink = remaining + label.length() + links.index; // line:bottom2
    second[1] = System.nanoTime();
    second[3] = runQueueNanos();
  }

  // A condition that is never true, hit with pauses: prints the hit after which the breakpoint's
  // final update appeared.
  static void costly(Path hub) throws Exception {
    awaitUpdate(hub, "zz-ready");
    Path update = hub.resolve("updates").resolve("costly.v2proto");
    for (int hit = 1; hit <= 64; hit++) {
      work(-hit);
      // The update after hit 32, where the cost check ends the breakpoint, is awaited (at most a
      // minute, however loaded the machine); the hits just before it wait long enough for a late
      // update to show.
      long wait = hit == 32 ? 60_000_000_000L : hit >= 30 ? 5_000_000_000L : 10_000_000L;
      long deadline = System.nanoTime() + wait;
      while (!Files.exists(update) && System.nanoTime() < deadline) {
        Thread.sleep(5);
      }
      if (Files.exists(update)) {
        System.out.println("completed at hit " + hit);
        return;
      }
    }
    System.out.println("never completed");
  }

  // Moves breakpoint `id` from the spare files into the list and watches its canary state until it
  // is approved, or for `millis` ms after it was first seen registered; prints each state when
  // first seen and how long after the listing the approval was seen. Once approved, hits the
  // breakpoint's line ("work").
  static void canary(Path hub, String id, long millis) throws Exception {
    awaitUpdate(hub, "zz-ready");
    Path state = hub.resolve("canary").resolve(id);
    long listed = System.nanoTime();
    Files.move(hub.resolve("spare").resolve(id + ".v2proto"),
        hub.resolve("active").resolve(id + ".v2proto"));
    long deadline = listed + 60_000_000_000L;
    boolean registered = false;
    while (System.nanoTime() < deadline) {
      String text = Files.exists(state) ? new String(Files.readAllBytes(state), "UTF-8") : "";
      if (text.equals("registered\n") && !registered) {
        registered = true;
        System.out.println("canary registered");
        deadline = System.nanoTime() + millis * 1_000_000L;
      } else if (text.equals("approved\n")) {
        System.out.println("canary approved");
        System.out.println(
            "approved after listed millis " + (System.nanoTime() - listed) / 1000000);
        work(1);
        awaitUpdate(hub, id);
        return;
      }
      Thread.sleep(5);
    }
    System.out.println("canary not approved");
  }

  // `threads` threads hit the log point for `millis` milliseconds.
  static void logpoint(Path hub, int threads, long millis) throws Exception {
    awaitUpdate(hub, "zz-ready");
    Thread[] all = new Thread[threads];
    long start = System.nanoTime();
    for (int t = 0; t < threads; t++) {
      final int id = t;
      all[t] = new Thread(() -> {
        int i = 0;
        while (System.nanoTime() - start < millis * 1_000_000L) {
          logged(id, i++);
        }
      });
      all[t].start();
    }
    for (Thread thread : all) {
      thread.join();
    }
    System.out.println("logpoint seconds " + (System.nanoTime() - start) / 1e9);
  }

  static void logged(int thread, int i) {
    sink += thread + i; // line:logged
  }

  // The backend removes breakpoint "removed": the program deletes its file, waits until the agent
  // has the new list (a second ready breakpoint), then hits the removed line.
  static void removed(Path hub) throws Exception {
    awaitUpdate(hub, "zz-ready");
    Files.delete(hub.resolve("active").resolve("removed.v2proto"));
    Files.move(hub.resolve("spare").resolve("zz-ready2.v2proto"),
        hub.resolve("active").resolve("zz-ready2.v2proto"));
    awaitUpdate(hub, "zz-ready2");
    for (int i = 0; i < 100; i++) {
      work(i);
    }
  }

  private DebugTarget() {}
}
