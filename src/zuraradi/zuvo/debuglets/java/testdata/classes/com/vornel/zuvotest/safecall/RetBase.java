package com.vornel.zuvotest.safecall;

// One method per return type in each call family: the subclass overrides every instance method,
// so a virtual call and a non-virtual call of the base's method give different values.
public class RetBase {
  public static int sideEffects;

  public static void sV() { sideEffects += 1; }
  public static boolean sZ() { return true; }
  public static byte sB() { return -7; }
  public static char sC() { return 'S'; }
  public static short sS() { return -300; }
  public static int sI() { return 70000; }
  public static long sJ() { return 1L << 40; }
  public static float sF() { return 1.5f; }
  public static double sD() { return -2.25; }
  public static Object sL() { return "static"; }

  public void v() { sideEffects += 10; }
  public boolean z() { return false; }
  public byte b() { return 1; }
  public char c() { return 'b'; }
  public short s() { return 2; }
  public int i() { return 3; }
  public long j() { return 4L; }
  public float f() { return 5.5f; }
  public double d() { return 6.5; }
  public Object l() { return "base"; }

  public Object nothing() { return null; }
  public int sum(int a, long b, double c, Object d) {
    return a + (int) b + (int) c + (d == null ? 0 : 1000);
  }
  public int fails() { throw new IllegalStateException("fails"); }
}
