package com.vornel.zuvotest.safecall;

// A toString that writes a static field.
public class Noisy {
  public static int calls;

  @Override
  public String toString() {
    calls++;
    return "noisy";
  }
}
