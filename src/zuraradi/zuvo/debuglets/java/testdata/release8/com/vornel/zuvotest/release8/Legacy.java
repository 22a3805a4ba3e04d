package com.vornel.zuvotest.release8;

// Methods compiled for the oldest supported release, run both by the JVM and by the debugger's
// interpreter: string concatenation builds a StringBuilder, private members of a nested class are
// reached through synthetic accessors, a switch on strings calls hashCode and equals, finally
// blocks are copied into every path, and assert reads a synthetic static field.
public class Legacy {
  static class Inner {
    private int value;

    Inner(int value) {
      this.value = value;
    }
  }

  public static String concat(int a, long b, char c, String s) {
    return "x" + a + ":" + b + c + s;
  }

  public static int viaInner(int a) {
    Inner inner = new Inner(a);
    inner.value += 3;
    return inner.value * 2;
  }

  public static int pick(String s) {
    switch (s) {
      case "alpha": return 1;
      case "beta": return 2;
      case "Aa": return 3;
      case "BB": return 4;
      default: return 5;
    }
  }

  public static int tryFinally(int a, int b) {
    int r = 0;
    try {
      try {
        r = a / b;
      } finally {
        r += 100;
      }
    } catch (ArithmeticException e) {
      r -= 1;
    }
    return r;
  }

  public static int checked(int a) {
    assert a != 0 : "zero";
    return 1000 / a;
  }
}
