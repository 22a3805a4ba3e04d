package com.vornel.launchertest;

/** A program whose main throws. */
public final class Thrower {
  private Thrower() {}

  public static void main(String[] args) {
    throw new IllegalStateException("thrown by main");
  }
}
