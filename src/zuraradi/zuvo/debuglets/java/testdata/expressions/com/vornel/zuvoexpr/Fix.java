package com.vornel.zuvoexpr;

// Static methods that the safe-call expression tests call; `state` is read back afterwards.
public class Fix {
  static int state = 7;

  public static int spin() {
    int n = 0;
    while (n >= 0) n++;
    state = n;
    return n;
  }

  public static int alloc(int count) {
    int[] values = new int[count];
    state = values.length;
    return values.length;
  }

  public static String describe(Object o) {
    return String.format("app=%s", o);
  }
}
