package com.vornel.launchertest;

/** Ends the process itself with the status given as its argument. */
public final class Exiter {
  private Exiter() {}

  public static void main(String[] args) {
    System.out.println("exiting with " + args[0]);
    System.exit(Integer.parseInt(args[0]));
  }
}
