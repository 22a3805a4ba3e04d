package com.vornel.zuvotest.safecall;

// Overrides toString.
public class Own {
  @Override
  public String toString() { return "own"; }
}
