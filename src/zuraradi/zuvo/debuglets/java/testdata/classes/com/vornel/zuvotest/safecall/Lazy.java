package com.vornel.zuvotest.safecall;

// Loaded and linked by the tests but never initialised.
public class Lazy {
  static {
    Witness.initialised++;
  }
  public static int answer() { return 42; }
  public int instanceAnswer() { return 43; }
}
