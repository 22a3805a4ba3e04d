package com.vornel.bench;

// The frame the expression bench compiles and evaluates its conditions against: run() sets typical
// locals and calls probe(), a native method of the bench that does all its measuring there.
public class Conditions {
  public static native void probe();

  static final class Link {
    final Link b;
    final int c;

    Link(Link b, int c) {
      this.b = b;
      this.c = c;
    }
  }

  static int sink;

  Link a = new Link(new Link(null, 7), 1);

  public void run() {
    int i = 5;
    String s = "s";
    int[] arr = {1, 2, 3, 4, 5, 6};
    int limit = 10;
    java.util.List<String> items = new java.util.ArrayList<>();
    items.add("a");
    items.add("b");
    items.add("c");
    items.add("d");
    probe();
    sink = i + s.length() + arr.length + limit + items.size() + a.b.c;
  }
}
