package com.vornel.zuvocap;

// The snapshot tests' subject, compiled with full debug information; the tests set a breakpoint at
// the line that the comment in top names.
public class Snapshot {
  public static class Node {
    public String name;
    public Node next;

    public Node(String name) {
      this.name = name;
    }
  }

  // Makes a cycle of two nodes, a first, and goes `depth` frames down with it to top.
  public static int enter(int depth, String text) {
    Node a = new Node("a");
    a.next = new Node("b");
    a.next.next = a;
    return descend(depth, a, text);
  }

  static int descend(int depth, Object held, String text) {
    if (depth > 0) {
      return descend(depth - 1, held, text);
    }
    return top(held, text);
  }

  static int top(Object held, String text) {
    long wide = 7L;
    byte[] utf8 = {0x68, (byte) 0xC3, (byte) 0xA9};
    byte[] binary = {(byte) 0xFF, (byte) 0xFE};
    byte[] ascii = {0x41};
    byte[] empty = {};
    int marker = text.length() + utf8.length + binary.length + ascii.length + empty.length; // line 36
    return marker + (int) wide + held.hashCode();
  }
}
