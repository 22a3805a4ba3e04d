package com.vornel.zuvoexpr;

// The expression tests' frames: every method sets its variables and calls probe(), a native
// method the tests register, which compiles and evaluates expressions against the frame of the
// method that called it.
public class Frames extends Base implements Labelled {
  public static native void probe();

  static int sink;

  static {
    // java.lang.Math must be prepared for the tests that name it.
    sink = Math.abs(-1);
  }

  int level = 20;
  String name = "frames";
  String unset = null;

  @Override
  public String describe() {
    return "frames";
  }

  public static void kinds(int argument) {
    boolean z = true;
    byte b = -5;
    char c = 'A';
    short s = -300;
    int i = 123456;
    long j = 1099511627776L;
    float f = 1.5f;
    double d = -2.25;
    String text = "text";
    Object none = null;
    int wide = 65792;
    probe();
    int later = i + argument + wide;
    sink = later + (z ? 1 : 0) + b + c + s + (int) j + (int) f + (int) d + text.length()
        + (none == null ? 0 : 1);
  }

  public void shadowedByLocal() {
    int level = 10;
    probe();
    sink = level;
  }

  public void fieldOfThis() {
    probe();
  }

  public static void staticMethod() {
    probe();
  }

  public static void mathLocal() {
    Constants Math = new Constants();
    probe();
    sink = (int) Math.PI;
  }

  public static void mathLocalWithoutField() {
    String Math = "m";
    probe();
    sink = Math.length();
  }

  public static void arrays() {
    int[] values = {10, 20, 30};
    int[][] matrix = {{1, 2, 3}, {4, 5, 6}};
    Object[] objects = {"a", null};
    int[] nothing = null;
    int count = 4;
    double half = 0.5;
    long big = 4294967296L;
    char one = 1;
    probe();
    sink = values.length + matrix.length + objects.length + (nothing == null ? 0 : 1) + count
        + (int) half + (int) big + one;
  }

  public static void objects() {
    Object o = "s";
    Object none = null;
    int x = 1;
    Frames frames = new Frames();
    probe();
    sink = x + (o == none ? 1 : 0) + frames.level;
  }

  public void inner() {
    new Inner().probeHere();
  }

  public void deeper() {
    new Inner().new Deeper().probeHere();
  }

  public class Inner {
    int innerValue = 1;

    void probeHere() {
      probe();
      sink = level + innerValue;
    }

    public class Deeper {
      void probeHere() {
        probe();
        sink = innerValue + level;
      }
    }
  }
}
