package com.vornel.launchertest;

/** Prints each argument on its own line between brackets, then the working directory. */
public final class PrintArgs {
  private PrintArgs() {}

  public static void main(String[] args) {
    for (String arg : args) {
      System.out.println("[" + arg + "]");
    }
    System.out.println("cwd=" + System.getProperty("user.dir"));
  }
}
