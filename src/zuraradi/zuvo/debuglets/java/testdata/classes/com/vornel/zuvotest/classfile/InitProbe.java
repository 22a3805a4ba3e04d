package com.vornel.zuvotest.classfile;

/** Tells whether LazyInit's static initialiser has run. */
public class InitProbe {
  public static boolean ran;
}
