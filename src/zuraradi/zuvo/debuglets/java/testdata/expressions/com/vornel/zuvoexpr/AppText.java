package com.vornel.zuvoexpr;

// An application's text whose every method writes a static field: a direct call that reads it
// through its own methods would show in `calls`.
public class AppText implements CharSequence {
  static int calls;

  @Override
  public int length() {
    calls++;
    return 1;
  }

  @Override
  public char charAt(int index) {
    calls++;
    return 'a';
  }

  @Override
  public CharSequence subSequence(int start, int end) {
    calls++;
    return this;
  }

  @Override
  public String toString() {
    calls++;
    return "a";
  }
}
