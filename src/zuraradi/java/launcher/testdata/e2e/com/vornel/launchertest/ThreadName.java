package com.vornel.launchertest;

/** Prints the name the first unnamed thread of the program gets. */
public final class ThreadName {
  private ThreadName() {}

  public static void main(String[] args) {
    System.out.println("first thread: " + new Thread().getName());
  }
}
