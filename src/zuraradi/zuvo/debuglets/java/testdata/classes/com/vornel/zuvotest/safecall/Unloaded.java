package com.vornel.zuvotest.safecall;

// Never loaded by the tests.
public class Unloaded {
  static {
    Witness.initialised++;
  }
  public static int answer() { return 44; }
}
