package com.vornel.zuvoexpr;

// An application object whose toString only reads.
public class AppItem {
  private final String label = "item";

  @Override
  public String toString() {
    return label;
  }
}
