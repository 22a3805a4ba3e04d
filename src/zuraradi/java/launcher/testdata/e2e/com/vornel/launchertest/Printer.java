package com.vornel.launchertest;

/** Prints one line on standard output and one on standard error. */
public final class Printer {
  private Printer() {}

  public static void main(String[] args) {
    System.out.println("line on stdout");
    System.err.println("line on stderr");
  }
}
