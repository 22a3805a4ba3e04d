package com.vornel.zuvotest.safecall;

// One of seven classes whose class files count against a caller's class budget.
public class C3 {
  public static int v() { return 3; }
}
