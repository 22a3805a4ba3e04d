package com.vornel.zuvotest.vuredodu;

// Methods run both by the JVM and by the debugger's interpreter, whose results must agree.
public class Ops {
  public int count;
  public long wide;
  public static int shared = 5;
  // Loads Unlinked without linking it: no test makes one, only this empty array of them.
  static final Unlinked[] NO_UNLINKED = new Unlinked[0];
  public Unlinked[] unlinked;
  public static int idiv(int a, int b) { return a / b; }
  public static int irem(int a, int b) { return a % b; }
  public static long ldiv(long a, long b) { return a / b; }
  public static long lrem(long a, long b) { return a % b; }
  public static int intMix(int a, int b) {
    return ((a + b) * (a - b)) ^ (a << b) ^ (a >> b) ^ (a >>> b) ^ (a & b) | (-a & ~b);
  }
  public static long longMix(long a, int b) {
    return ((a + b) * (a - b)) ^ (a << b) ^ (a >> b) ^ (a >>> b) ^ (a & b) | (-a & ~b);
  }
  public static float floatMix(float a, float b) { return (a + b) * (a - b) / b + a % b - -a; }
  public static double doubleMix(double a, double b) {
    return (a + b) * (a - b) / b + a % b - -a;
  }
  public static int f2i(float f) { return (int) f; }
  public static long f2l(float f) { return (long) f; }
  public static int d2i(double d) { return (int) d; }
  public static long d2l(double d) { return (long) d; }
  public static float d2f(double d) { return (float) d; }
  public static double widen(int i, long l, float f) { return i + (double) l + f + (float) l; }
  public static int narrow(int i) {
    return (byte) i + (char) i * 3 + (short) i * 7 + (int) (long) i;
  }
  public static int fcmp(float a, float b) {
    return (a < b ? 1 : 0) + (a > b ? 2 : 0) + (a == b ? 4 : 0);
  }
  public static int dcmp(double a, double b) {
    return (a <= b ? 1 : 0) + (a >= b ? 2 : 0) + (a != b ? 4 : 0);
  }
  public static int lcmp(long a, long b) { return a < b ? -1 : (a == b ? 0 : 1); }
  public static int table(int k) {
    switch (k) {
      case -1: return 10;
      case 0: return 11;
      case 1: return 12;
      case 2: return 13;
      case 4: return 15;
      default: return 99;
    }
  }
  public static int lookup(int k) {
    switch (k) {
      case Integer.MIN_VALUE: return 1;
      case -1000: return 2;
      case 0: return 3;
      case 77777: return 4;
      case Integer.MAX_VALUE: return 5;
      default: return 6;
    }
  }
  public static int loop(int n) {
    int sum = 0;
    for (int i = 0; i < n; i++) {
      sum += i * i;
      if (sum > 100000) break;
    }
    for (int j = n; j > 0; j -= 300) sum ^= j;
    return sum;
  }
  public static int guarded(int a, int b) {
    int r = 1;
    try {
      r = 10 + a / b;
    } catch (ArithmeticException e) {
      r = -1;
    } finally {
      r *= 2;
    }
    return r;
  }
  public static int uncaught(int a, int b) {
    try {
      return a / b;
    } catch (IllegalStateException e) {
      return -5;
    }
  }
  public static boolean positive(int a) { return a > 0; }
  public static char charOf(int a) { return (char) a; }
  public static Object same(Object o) { return o; }
  public static boolean isNull(Object a, Object b) { return a == null || a == b; }
  public static String concat(int a) { return "x" + a; }
  public static native int nativeCall();
  public int plusOne(int a) { return a + 1; }
  public static int nested(int a) { return level2(a) + 1; }
  public static int level2(int a) { return level3(a) * 2; }
  public static int level3(int a) { return 100 / a; }
  public static int catchesNested(int a, int b) {
    try {
      return a + idiv(a, b) * 3;
    } catch (ArithmeticException e) {
      return -7;
    }
  }
  public static long viaInstance(Ops ops, int a) { return ops.plusOne(a) + ldiv(a, 3L); }
  public static int squares(int n) {
    int[] a = new int[n];
    for (int i = 0; i < n; i++) a[i] = i * i;
    int sum = a.length;
    for (int v : a) sum += v;
    return sum;
  }
  public static double allKinds(int n) {
    boolean[] z = new boolean[n];
    byte[] b = new byte[n];
    char[] c = new char[n];
    short[] s = new short[n];
    long[] j = new long[n];
    float[] f = new float[n];
    double[] d = new double[n];
    Object[] o = new Object[n];
    double sum = 0;
    for (int i = 0; i < n; i++) {
      z[i] = i % 3 == 0;
      b[i] = (byte) (i * 37);
      c[i] = (char) (65530 + i);
      s[i] = (short) (i * 9000);
      j[i] = (long) i << 40;
      f[i] = i / 3.0f;
      d[i] = i * 1.5;
      o[i] = i % 2 == 0 ? null : z;
      sum += (z[i] ? 1 : 0) + b[i] + c[i] + s[i] + j[i] + f[i] + d[i] + (o[i] == null ? 7 : 11);
    }
    return sum;
  }
  public static int readAt(int[] a, int i) { return a[i]; }
  public static void fill(int[] a, int v) { a[0] = v; }
  public static int innerLength(int[][] a, int i) { return a[i].length; }
  public static int fields(Ops o) { return o.count * 3 + shared; }
  public static int make(int a) {
    Ops o = new Ops();
    o.count = a;
    return o.count * 2;
  }
  public static void setShared(int v) { shared = v; }
  public static void setCount(Ops o, int v) { o.count = v; }
  public static boolean isString(Object o) { return o instanceof String; }
  public static int castLength(Object o) { return ((String) o) == null ? -1 : 1; }
  public static int rethrow(RuntimeException e) { throw e; }
  public static int negative(int n) { return new int[n].length; }
  public static int locked(Object o) {
    synchronized (o) {
      return 1;
    }
  }
  public static Object fresh() { return new Fresh(); }
  public static int storeUnlinked() {
    Ops o = new Ops();
    o.unlinked = NO_UNLINKED;
    return o.unlinked.length + 1;
  }
  public static int dupX1(int v) {
    Ops o = new Ops();
    int r = o.count = v;
    return r + o.count;
  }
  public static int dupX2(int i, int v) {
    int[] b = new int[3];
    int r = b[i] = v;
    return r + b[i];
  }
  public static long dup2X1(long v) {
    Ops o = new Ops();
    long r = o.wide = v;
    return r + o.wide;
  }
  public static long dup2X2(int i, long v) {
    long[] b = new long[3];
    long r = b[i] = v;
    return r + b[i];
  }
}

// Loaded by Ops's static initialiser and never linked.
class Unlinked {}

// Never initialised by the tests: only the interpreter is asked to create one.
class Fresh {
  static int created = 1;
}
