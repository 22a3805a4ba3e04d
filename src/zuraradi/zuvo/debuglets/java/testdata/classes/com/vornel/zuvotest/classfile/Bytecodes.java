package com.vornel.zuvotest.classfile;

import java.lang.invoke.MethodHandle;

/** Methods whose bytecode covers switches, handlers, wide locals and a polymorphic call. */
public abstract class Bytecodes {
  public static Object call(MethodHandle handle, String text) throws Throwable {
    return (Object) handle.invokeExact(text);
  }

  public static String greeting() {
    return "h\u00e9llo \u0000";
  }

  public static int dense(int key) {
    switch (key) {
      case -1: return 10;
      case 0: return 20;
      case 1: return 30;
      case 2: return 40;
      default: return 0;
    }
  }

  public static int sparse(int key) {
    switch (key) {
      case -100000: return 1;
      case 7: return 2;
      case 1 << 20: return 3;
      default: return 0;
    }
  }

  public static int handlers(String text) {
    try {
      return Integer.parseInt(text);
    } catch (NumberFormatException e) {
      return -1;
    } finally {
      text = null;
    }
  }

  public static long wideLocals(long seed) {
    long a0 = seed, a1 = a0 + 1, a2 = a1 + 1, a3 = a2 + 1, a4 = a3 + 1, a5 = a4 + 1, a6 = a5 + 1;
    long a7 = a6 + 1, a8 = a7 + 1, a9 = a8 + 1;
    long[] unused = new long[0];
    long b0 = a9, b1 = b0, b2 = b1, b3 = b2, b4 = b3, b5 = b4, b6 = b5, b7 = b6, b8 = b7, b9 = b8;
    long c0 = b9, c1 = c0, c2 = c1, c3 = c2, c4 = c3, c5 = c4, c6 = c5, c7 = c6, c8 = c7, c9 = c8;
    long d0 = c9, d1 = d0, d2 = d1, d3 = d2, d4 = d3, d5 = d4, d6 = d5, d7 = d6, d8 = d7, d9 = d8;
    long e0 = d9, e1 = e0, e2 = e1, e3 = e2, e4 = e3, e5 = e4, e6 = e5, e7 = e6, e8 = e7, e9 = e8;
    long f0 = e9, f1 = f0, f2 = f1, f3 = f2, f4 = f3, f5 = f4, f6 = f5, f7 = f6, f8 = f7, f9 = f8;
    long g0 = f9, g1 = g0, g2 = g1, g3 = g2, g4 = g3, g5 = g4, g6 = g5, g7 = g6, g8 = g7, g9 = g8;
    long h0 = g9, h1 = h0, h2 = h1, h3 = h2, h4 = h3, h5 = h4, h6 = h5, h7 = h6, h8 = h7, h9 = h8;
    long i0 = h9, i1 = i0, i2 = i1, i3 = i2, i4 = i3, i5 = i4, i6 = i5, i7 = i6, i8 = i7, i9 = i8;
    long j0 = i9, j1 = j0, j2 = j1, j3 = j2, j4 = j3, j5 = j4, j6 = j5, j7 = j6, j8 = j7, j9 = j8;
    long k0 = j9, k1 = k0, k2 = k1, k3 = k2, k4 = k3, k5 = k4, k6 = k5, k7 = k6, k8 = k7, k9 = k8;
    long l0 = k9, l1 = l0, l2 = l1, l3 = l2, l4 = l3, l5 = l4, l6 = l5, l7 = l6, l8 = l7, l9 = l8;
    long m0 = l9, m1 = m0, m2 = m1, m3 = m2, m4 = m3, m5 = m4, m6 = m5, m7 = m6, m8 = m7, m9 = m8;
    int counter = (int) m9;
    counter += 1000;
    return counter + unused.length;
  }

  public abstract int noCode();

  public native int nativeMethod();
}
