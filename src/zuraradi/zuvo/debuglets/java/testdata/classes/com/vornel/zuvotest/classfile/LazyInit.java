package com.vornel.zuvotest.classfile;

/** A class whose members are looked up only once it is initialised. */
public class LazyInit {
  public static int counter = 7;
  public int value;

  static {
    InitProbe.ran = true;
  }

  public static int twice(int x) {
    return 2 * x;
  }
}
