package com.vornel.zuvoexpr;

// A class of the frames' own package, found by its simple name.
public class Helper {
  public static int VALUE = 9;
}
