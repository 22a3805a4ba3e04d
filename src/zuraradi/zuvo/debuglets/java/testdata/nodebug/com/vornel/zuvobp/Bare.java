package com.vornel.zuvobp;

// Compiled without any debug information: its methods have no line-number table.
public class Bare {
  public static int next(int x) {
    return x + 1;
  }
}
