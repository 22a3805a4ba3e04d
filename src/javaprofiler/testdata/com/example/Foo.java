package com.example;

import java.util.concurrent.locks.LockSupport;

// A thread that stays parked in a known method, for the profile tests.
public class Foo {
  public static volatile boolean stop;

  public static void bar(int n, String s) {
    while (!stop) {
      LockSupport.parkNanos(1000000L * n + s.length());
    }
  }

  public static Thread start() {
    Thread t = new Thread(() -> bar(1, "x"), "parked-in-bar");
    t.setDaemon(true);
    t.start();
    return t;
  }

  static int branches(int a) {
    int b = a + 1;
    if (b > 3) {
      b *= 2;
    }
    for (int i = 0; i < a; i++) {
      b += i;
    }
    return b;
  }
}
