package com.vornel.zuvotest;

import java.io.PrintWriter;

/** Objects whose methods misbehave, for the JNI tests. */
public final class Subjects {
  private Subjects() {}

  /** An exception that cannot print its stack trace. */
  public static final class UnprintableException extends RuntimeException {
    public UnprintableException() {
      super("unprintable");
    }

    @Override
    public void printStackTrace(PrintWriter writer) {
      throw new IllegalStateException("no stack trace today");
    }
  }

  /** An object whose toString throws. */
  public static final class BadToString {
    @Override
    public String toString() {
      throw new UnsupportedOperationException("no text");
    }
  }

  /** An object whose toString returns null. */
  public static final class NullToString {
    @Override
    public String toString() {
      return null;
    }
  }

  public static String describe(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); i++) {
      if (i > 0) {
        out.append(' ');
      }
      out.append(String.format("%04X", (int) text.charAt(i)));
    }
    return out.toString();
  }

  public static String make(int which) {
    switch (which) {
      case 0:
        return "\u0000";
      case 1:
        return "a\uD83D\uDE00b";
      default:
        return "plain";
    }
  }

  public static Object newObject() {
    return new Object();
  }

  public static void gc() {
    System.gc();
  }
}
