package com.vornel.launchertest;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.util.concurrent.CountDownLatch;

/**
 * A program to crash: starts worker threads that run Java code, prints "ready PID" once they all
 * run, then reads one line from standard input. "unsafe" then writes through address 16 with
 * Unsafe from Java code; "deep N" does so N calls of descend deep; "wait" keeps the main thread in Java code until a signal ends the
 * process. A second argument "sigpwr" first installs the program's own handler for SIGPWR and
 * raises the signal, printing "caught SIGPWR" once the handler ran.
 */
public final class Crasher {
  private static final int WORKERS = 3;
  private static volatile long sink;

  private Crasher() {}

  public static void main(String[] args) throws Exception {
    CountDownLatch running = new CountDownLatch(WORKERS);
    for (int i = 0; i < WORKERS; i++) {
      Thread worker = new Thread(() -> spinInJava(running), "crasher-worker-" + i);
      worker.setDaemon(true);
      worker.start();
    }
    running.await();
    if (args.length > 1 && args[1].equals("sigpwr")) {
      handleAndRaise("PWR");
    }
    System.out.println("ready " + ProcessHandle.current().pid());
    System.out.flush();
    new BufferedReader(new InputStreamReader(System.in)).readLine();
    if (args.length > 0 && args[0].equals("unsafe")) {
      writeThroughBadAddress();
    }
    if (args.length > 1 && args[0].equals("deep")) {
      descend(Integer.parseInt(args[1]));
    }
    spinInJava(null);
  }

  static void spinInJava(CountDownLatch running) {
    if (running != null) running.countDown();
    long x = 1;
    while (true) {
      x = x * 6364136223846793005L + 1442695040888963407L;
      if (x == 0) sink = x;
    }
  }

  // Through reflection, as Unsafe below: sun.misc.Signal named in the source draws a warning.
  static void handleAndRaise(String name) throws Exception {
    Class<?> signalType = Class.forName("sun.misc.Signal");
    Class<?> handlerType = Class.forName("sun.misc.SignalHandler");
    CountDownLatch caught = new CountDownLatch(1);
    Object handler =
        Proxy.newProxyInstance(
            handlerType.getClassLoader(),
            new Class<?>[] {handlerType},
            (proxy, method, arguments) -> {
              if (method.getName().equals("handle")) caught.countDown();
              return null;
            });
    Object signal = signalType.getConstructor(String.class).newInstance(name);
    signalType.getMethod("handle", signalType, handlerType).invoke(null, signal, handler);
    signalType.getMethod("raise", signalType).invoke(null, signal);
    caught.await();
    System.out.println("caught SIG" + name);
  }

  static void descend(int calls) throws Exception {
    if (calls > 1) {
      descend(calls - 1);
    } else {
      writeThroughBadAddress();
    }
  }

  static void writeThroughBadAddress() throws Exception {
    // Through reflection: sun.misc.Unsafe named in the source draws a warning from every build.
    Class<?> type = Class.forName("sun.misc.Unsafe");
    Field field = type.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    Method putLong = type.getMethod("putLong", long.class, long.class);
    putLong.invoke(field.get(null), 16L, 42L);
  }
}
