package com.vornel.launchertest;

/** A main class whose name is not ASCII, one character outside the 16-bit range included. */
public final class Grüße𝒜 {
  private Grüße𝒜() {}

  public static void main(String[] args) {
    System.out.println("main ran in " + Grüße𝒜.class.getSimpleName().length() + " units");
  }
}
