package com.vornel.zuvotest.safecall;

// Methods that the safe method caller runs under its rules and budgets. After a refused call the
// tests read the static fields, the argument objects and arrays back unchanged.
public class Fix {
  public static int counter = 7;
  public int value = 3;

  // Instruction budget: run(n, extra) executes 20 + 14 * n instructions with `extra` false and one
  // more with it true, counting those of the nested step calls (4 each).
  public static int run(int n, boolean extra) {
    int s = 0;
    for (int i = 0; i < n; i++) s += step(i);
    if (extra) s++;
    return s + step(0) - 1;
  }
  static int step(int i) { return i + 1; }
  public static void forever() {
    while (true) {}
  }
  // Depth budget: n nested calls below the first.
  public static int depth(int n) { return n == 0 ? 0 : 1 + depth(n - 1); }

  public static int alloc(int n) {
    int[] a = new int[n];
    return a.length;
  }

  // Stores.
  public static void setStatic(int v) { counter = v; }
  public static void setField(Fix f, int v) { f.value = v; }
  public static void setElement(int[] a, int v) { a[0] = v; }
  public static int ownStores(int v) {
    Fix f = new Fix();
    f.value = v;
    int[] a = new int[2];
    a[1] = v;
    Fix[] boxes = new Fix[1];
    boxes[0] = f;
    return boxes[0].value + a[1];
  }
  public static Fix made() { return new Fix(); }
  public static int[] madeArray() { return new int[3]; }
  public static int storeIntoMade(int v) {
    Fix f = made();
    f.value = v;
    int[] a = madeArray();
    a[2] = v;
    return f.value + a[2];
  }

  // Decisions.
  public int plus(int v) { return value + v; }
  public static long twice(long v) { return 2 * v; }
  public static String built(int v) {
    StringBuilder sb = new StringBuilder();
    sb.append(v);
    return sb.toString();
  }
  public static int lazy() { return Lazy.answer(); }
}
