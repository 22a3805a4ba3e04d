package com.vornel.zuvoexpr;

// The superclass of the frames: a static field that an instance field of the subclass hides, and
// a method that the subclass overrides.
public class Base {
  static int level = 30;

  public String describe() {
    return "base";
  }

  public static String make() {
    return "made";
  }
}
