package com.vornel.zuvobp;

// A class that a condition names; the tests load it after the breakpoint's own class.
public class Other {
  public static int limit = 3;
}
