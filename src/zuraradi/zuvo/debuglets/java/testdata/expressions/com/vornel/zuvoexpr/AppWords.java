package com.vornel.zuvoexpr;

// An application's Iterable whose iterator writes a static field.
public class AppWords implements Iterable<CharSequence> {
  static int calls;

  @Override
  public java.util.Iterator<CharSequence> iterator() {
    calls++;
    return java.util.List.<CharSequence>of("a", "b").iterator();
  }
}
