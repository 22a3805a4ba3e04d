package com.vornel.zuvoexpr;

// An application object whose toString writes a static field.
public class NoisyItem {
  static int described;

  @Override
  public String toString() {
    described++;
    return "noisy";
  }
}
