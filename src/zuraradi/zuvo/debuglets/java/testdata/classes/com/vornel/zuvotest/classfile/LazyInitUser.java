package com.vornel.zuvotest.classfile;

/** Refers to LazyInit's static field, instance field and static method, in that order. */
public class LazyInitUser {
  public static int use(LazyInit instance) {
    return LazyInit.counter + instance.value + LazyInit.twice(3);
  }
}
