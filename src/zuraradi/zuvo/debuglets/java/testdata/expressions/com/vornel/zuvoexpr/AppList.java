package com.vornel.zuvoexpr;

// An application's list: its size is interpreted.
public class AppList extends java.util.AbstractList<Integer> {
  private final int count;

  public AppList(int count) {
    this.count = count;
  }

  @Override
  public Integer get(int index) {
    return index;
  }

  @Override
  public int size() {
    return count;
  }
}
