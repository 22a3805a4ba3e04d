package com.vornel.agenttest;

import java.util.List;
import java.util.function.IntSupplier;

/**
 * The subject of the compiled-code queries and of the bytecode listings: switches of every shape
 * javac writes, wide increments, constants of every kind, interface and dynamic calls, arrays of
 * every element type, overloads, a synchronized, a native and a hot method, and a nested class.
 */
public final class CodezSubject {
  static int dense(int x) {
    switch (x) {
      case 0:
        return 10;
      case 1:
        return 11;
      case 2:
        return 12;
      case 3:
        return 13;
      default:
        return -1;
    }
  }

  static int sparse(int x) {
    switch (x) {
      case Integer.MIN_VALUE:
        return 1;
      case 7:
        return 2;
      case 100000:
        return 3;
      default:
        return 0;
    }
  }

  static int strings(String s) {
    switch (s) {
      case "a":
        return 1;
      case "b":
        return 2;
      default:
        return 0;
    }
  }

  static int wideIncrement(int x) {
    int i = x;
    i += 1000;
    i -= 300;
    return i;
  }

  static double constants(long seed) {
    final long big = 123456789012L;
    final float half = 1.5f;
    final double large = 2.5e10;
    final String text = "codez";
    return seed * big + half + large + text.length() + 100000;
  }

  static int viaInterface(List<String> list) {
    return list.size();
  }

  static IntSupplier lambda(int x) {
    return () -> x + 1;
  }

  static Object arrays() {
    return new Object[] {
      new boolean[1], new char[1], new float[1], new double[1], new byte[1], new short[1],
      new int[1], new long[1], new int[2][3], new String[1][2][3]
    };
  }

  static long loops(int n) {
    long sum = 0;
    for (int i = 0; i < n; i++) {
      if (i % 3 == 0) {
        continue;
      }
      sum += i;
      if (sum > 1_000_000_000L) {
        break;
      }
    }
    return sum;
  }

  static int guarded(Object o) {
    try {
      return o.hashCode();
    } catch (NullPointerException e) {
      return -1;
    } finally {
      loops(1);
    }
  }

  static synchronized int locked(int x) {
    return x + 1;
  }

  static native int nativeMethod(int x);

  static int overloaded(int x) {
    return x;
  }

  static int overloaded(String s) {
    return s.length();
  }

  /** Hot enough, called often, for the JIT to compile it. */
  static long spin(long seed) {
    long x = seed;
    for (int i = 0; i < 1000; i++) {
      x = x * 6364136223846793005L + 1442695040888963407L;
      x ^= x >>> 29;
    }
    return x;
  }

  static final class Inner {
    static int run(int x) {
      return x * 2;
    }

    private Inner() {}
  }

  private CodezSubject() {}
}
