package com.vornel.launchertest;

/** A program whose static initialiser throws, as when a class it needs is missing from the jar. */
public final class BadInitialiser {
  private static final int VALUE = compute();

  private BadInitialiser() {}

  private static int compute() {
    throw new IllegalStateException("thrown by the static initialiser");
  }

  public static void main(String[] args) {
    System.out.println("main ran with " + VALUE);
  }
}
