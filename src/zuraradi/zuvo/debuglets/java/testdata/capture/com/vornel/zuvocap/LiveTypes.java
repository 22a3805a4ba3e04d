package com.vornel.zuvocap;

// The live-frames tests' subject, compiled with full debug information: a variable of every type
// over two frames; the tests set a breakpoint at the line that the comment in inner names.
public class LiveTypes {
  public static String outer(int seed, Object held) {
    long wideOuter = -9_000_000_000L * seed;
    double ratio = seed / 4.0;
    float half = seed * 0.5f;
    String name = "outer" + seed;
    return inner(seed, held, name) + wideOuter + ratio + half;
  }

  static String inner(int seed, Object held, String text) {
    boolean flag = seed % 2 == 1;
    byte small = (byte) (-41 * seed);
    char letter = (char) ('a' + seed);
    short medium = (short) (-1000 * seed);
    int count = 100_000 * seed;
    long wide = 0x1234_5678_9abc_def0L * seed;
    float fraction = -1.25f * seed;
    double precise = Math.PI * seed;
    Object nothing = null;
    String shown = text + flag + small + letter + medium + count + wide + fraction; // line 24
    return shown + precise + nothing + held;
  }
}
