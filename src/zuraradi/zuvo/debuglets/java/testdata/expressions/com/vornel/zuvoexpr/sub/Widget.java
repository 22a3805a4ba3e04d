package com.vornel.zuvoexpr.sub;

// A class of another package, found only through the class path.
public class Widget {
  public static int VALUE = 11;
}
