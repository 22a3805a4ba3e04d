package com.vornel.zuvotest;

/** Has only the first two constructors of java.util.HashMap. */
public final class HashMapWithoutTwoArgumentConstructor {
  public HashMapWithoutTwoArgumentConstructor() {}

  public HashMapWithoutTwoArgumentConstructor(int initialCapacity) {}
}
