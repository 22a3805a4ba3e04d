package com.vornel.zuvotest.safecall;

// Calls that the pre-call hooks guard, made by interpreted code. After a refused call the tests
// read `shared` back unchanged.
public class Hooks {
  public static int[] shared = {1, 2, 3};

  public static int copyIntoOwn() {
    int[] own = new int[3];
    System.arraycopy(shared, 0, own, 0, 3);
    return own[0] + own[1] + own[2];
  }

  public static void copyIntoShared(int[] from) { System.arraycopy(from, 0, shared, 0, 1); }

  // The length of "a" doubled `rounds` times.
  public static int doubling(int rounds) {
    String s = "a";
    for (int i = 0; i < rounds; i++) s = s.concat(s);
    return s.length();
  }

  // The length of a builder that got `count` a's twice.
  public static int appendTwice(int count) {
    String text = "a".repeat(count);
    StringBuilder builder = new StringBuilder();
    builder.append(text);
    builder.append(text);
    return builder.length();
  }

  // The length of a new builder given `text`.
  public static int appendText(CharSequence text) {
    StringBuilder builder = new StringBuilder();
    builder.append(text);
    return builder.length();
  }
}
