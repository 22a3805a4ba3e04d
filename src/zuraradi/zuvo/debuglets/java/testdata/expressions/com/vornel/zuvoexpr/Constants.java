package com.vornel.zuvoexpr;

// A class with an instance field named like a static field of java.lang.Math.
public class Constants {
  public double PI = 3.0;
}
