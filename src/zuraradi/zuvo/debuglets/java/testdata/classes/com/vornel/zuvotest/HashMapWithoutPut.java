package com.vornel.zuvotest;

import java.util.Map;

/** Has the constructors of java.util.HashMap but not its put. */
public final class HashMapWithoutPut {
  public HashMapWithoutPut() {}

  public HashMapWithoutPut(int initialCapacity) {}

  public HashMapWithoutPut(int initialCapacity, float loadFactor) {}

  public HashMapWithoutPut(Map<?, ?> map) {}
}
