package com.vornel.zuvoexpr;

// The expression tests' frames: every method sets its variables and calls probe(), a native
// method the tests register, which compiles and evaluates expressions against the frame of the
// method that called it.
public class Frames extends Base implements Labelled {
  public static native void probe();

  static int sink;

  static {
    // java.lang.Math must be prepared for the tests that name it.
    sink = Math.abs(-1);
  }

  int level = 20;
  String name = "frames";
  String unset = null;

  @Override
  public String describe() {
    return "frames";
  }

  public static void kinds(int argument) {
    boolean z = true;
    byte b = -5;
    char c = 'A';
    short s = -300;
    int i = 123456;
    long j = 1099511627776L;
    float f = 1.5f;
    double d = -2.25;
    String text = "text";
    Object none = null;
    int wide = 65792;
    probe();
    int later = i + argument + wide;
    sink = later + (z ? 1 : 0) + b + c + s + (int) j + (int) f + (int) d + text.length()
        + (none == null ? 0 : 1);
  }

  public void shadowedByLocal() {
    int level = 10;
    probe();
    sink = level;
  }

  public void fieldOfThis() {
    probe();
  }

  public static void staticMethod() {
    probe();
  }

  public static void mathLocal() {
    Constants Math = new Constants();
    probe();
    sink = (int) Math.PI;
  }

  public static void mathLocalWithoutField() {
    String Math = "m";
    probe();
    sink = Math.length();
  }

  public static void arrays() {
    int[] values = {10, 20, 30};
    int[][] matrix = {{1, 2, 3}, {4, 5, 6}};
    Object[] objects = {"a", null};
    int[] nothing = null;
    int count = 4;
    double half = 0.5;
    long big = 4294967296L;
    char one = 1;
    probe();
    sink = values.length + matrix.length + objects.length + (nothing == null ? 0 : 1) + count
        + (int) half + (int) big + one;
  }

  public static void objects() {
    Object o = "s";
    Object none = null;
    int x = 1;
    Frames frames = new Frames();
    probe();
    sink = x + (o == none ? 1 : 0) + frames.level;
  }

  int size() {
    return level;
  }

  static int size(int extra) {
    return extra;
  }

  static int compute(int value) {
    return value * 2;
  }

  public void calls() {
    int count = 4;
    probe();
    sink = count + size();
  }

  public static void staticCalls() {
    int a = 3;
    int b = 9;
    long wide = 5L;
    int x = 2;
    int count = 4;
    String key = "k";
    String s = "s";
    java.util.Map<String, String> map = new java.util.HashMap<>();
    java.util.List<Integer> list = new java.util.ArrayList<>();
    StringBuilder sb = new StringBuilder();
    Object none = null;
    probe();
    sink = a + b + (int) wide + x + count + key.length() + s.length() + map.size() + list.size()
        + sb.length() + (none == null ? 0 : 1) + compute(x);
  }

  public static void casts() {
    boolean b = true;
    int i = 3;
    Object o = Integer.valueOf(5);
    Object text = "s";
    Object none = null;
    Integer boxed = 7;
    int[] values = {1};
    probe();
    sink = (b ? 1 : 0) + i + o.hashCode() + text.hashCode() + (none == null ? 0 : 1) + boxed
        + values.length;
  }

  // A chain of objects for the conditions below.
  static final class Link {
    final Link b;
    final int c;

    Link(Link b, int c) {
      this.b = b;
      this.c = c;
    }
  }

  Link a = new Link(new Link(null, 7), 1);

  // The frame of typical breakpoint conditions.
  public void conditions() {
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

  public void inner() {
    new Inner().probeHere();
  }

  public void deeper() {
    new Inner().new Deeper().probeHere();
  }

  // What the safe-call frames saw after their probe: the application's iterator's next element and
  // the access-ordered map's key order.
  static Object nextAfterProbe;
  static String lruOrderAfterProbe;

  public static void safeCalls() {
    java.util.List<Integer> items = new java.util.ArrayList<>(java.util.List.of(1, 2, 3, 4));
    java.util.Iterator<Integer> it = items.iterator();
    java.util.Map<String, Integer> lru = new java.util.LinkedHashMap<>(16, 0.75f, true);
    java.util.Map<String, Integer> ordered = new java.util.LinkedHashMap<>();
    for (String key : new String[] {"a", "b", "c"}) {
      lru.put(key, key.charAt(0) - 'a');
      ordered.put(key, key.charAt(0) - 'a');
    }
    String k = "a";
    AppItem app = new AppItem();
    NoisyItem noisy = new NoisyItem();
    probe();
    nextAfterProbe = it.next();
    lruOrderAfterProbe = String.join(",", lru.keySet());
    sink = items.size() + ordered.size() + k.length() + app.hashCode() + noisy.hashCode();
  }

  public static void safeAppCalls() {
    AppList items = new AppList(5);
    probe();
    sink = items.size();
  }

  // Calls whose direct forms would reach application code, wait for another thread's lock or
  // change a map, and calls that were refused wrongly: a bridge method, methods of an array, a
  // method of an interface the JVM never initialises.
  static java.util.WeakHashMap<Object, String> weak;
  static java.lang.ref.ReferenceQueue<Object> weakCleared;

  public static void safeCallbacks() {
    String s = "abc";
    AppText text = new AppText();
    AppWords words = new AppWords();
    java.util.List<Integer> items = new java.util.ArrayList<>(java.util.List.of(3, 1, 2));
    java.util.List<String> names = new java.util.ArrayList<>(java.util.List.of("x", "y"));
    int[] values = {10, 20, 30};
    Object kept = new Object();
    weak = new java.util.WeakHashMap<>();
    weak.put(kept, "kept");
    weakCleared = new java.lang.ref.ReferenceQueue<>();
    Object dropped = new Object();
    java.lang.ref.WeakReference<Object> watch =
        new java.lang.ref.WeakReference<>(dropped, weakCleared);
    weak.put(dropped, "dropped");
    dropped = null;
    // The dropped key's entry waits in the map's queue: the next get, size or isEmpty would
    // expunge it.
    try {
      while (weakCleared.remove(100) == null) System.gc();
    } catch (InterruptedException e) {
      throw new AssertionError(e);
    }
    // Only the test reads the map from here on, through JNI.
    java.util.Map<Object, String> map = weak;
    StringBuffer buffer = new StringBuffer("abc");
    java.util.concurrent.CountDownLatch held = new java.util.concurrent.CountDownLatch(1);
    java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
    Thread holder = new Thread(() -> {
      synchronized (buffer) {
        held.countDown();
        try {
          release.await();
        } catch (InterruptedException e) {
          throw new AssertionError(e);
        }
      }
    });
    holder.start();
    try {
      held.await();
      probe();
      release.countDown();
      holder.join();
    } catch (InterruptedException e) {
      throw new AssertionError(e);
    }
    sink = s.length() + text.hashCode() + words.hashCode() + items.size() + names.size()
        + values.length + kept.hashCode() + watch.hashCode() + buffer.length();
  }

  public static void coldToString() {
    java.util.List<Integer> items = new java.util.ArrayList<>(java.util.List.of(3, 1, 2));
    probe();
    sink = items.size();
  }

  public class Inner {
    int innerValue = 1;

    void probeHere() {
      probe();
      sink = level + innerValue;
    }

    public class Deeper {
      void probeHere() {
        probe();
        sink = innerValue + level;
      }
    }
  }
}
