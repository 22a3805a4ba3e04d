package com.vornel.zuvoexpr;

// An interface whose default method the frames inherit.
public interface Labelled {
  default String label() {
    return "labelled";
  }
}
