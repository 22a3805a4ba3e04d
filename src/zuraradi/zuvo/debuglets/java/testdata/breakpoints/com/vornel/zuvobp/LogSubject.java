package com.vornel.zuvobp;

// The log-point tests' subject, compiled with full debug information: one method whose arguments
// are the kinds of value a log line shows; the tests set log points at the line that the comment
// names.
public class LogSubject {
  // Says what it is through its own toString.
  public static class Labelled {
    private final String label;

    public Labelled(String label) {
      this.label = label;
    }

    @Override
    public String toString() {
      return label;
    }
  }

  // Keeps the toString of java.lang.Object.
  public static class Plain {
    private final int count = 7;
    private final String name = "left";
    private final Object nothing = null;
  }

  // Its toString says nothing.
  public static class NullText {
    private final int n = 3;

    @Override
    public String toString() {
      return null;
    }
  }

  // Its toString throws.
  public static class Throwing {
    private final String why = "broken";

    @Override
    public String toString() {
      throw new IllegalStateException("no text");
    }
  }

  private static int counted;

  // Writes a static field: the safe method caller refuses to run it.
  public static int count() {
    return ++counted;
  }

  public static int show(int a, String b, Object labelled, Object plain, String text,
                         Integer boxed, Object nullText, Object throwing, Object word, Object big) {
    int sum = a + b.length();
    return sum; // line 58: the log point line
  }

  // Calls show with a = `a`, b = `b` and a text of `textLength` characters 'x'.
  public static int run(int a, String b, int textLength) {
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < textLength; i++) {
      text.append('x');
    }
    // Too long for its toString within a log point's instruction budget.
    java.util.List<Integer> big = new java.util.ArrayList<>();
    for (int i = 0; i < 100; i++) {
      big.add(i);
    }
    return show(a, b, new Labelled("labelled " + a), new Plain(), text.toString(), a * 10,
                new NullText(), new Throwing(), b, big);
  }
}
