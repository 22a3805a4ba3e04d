package com.vornel.examples.hello;

/** Prints a greeting for its arguments: "Hello, world!" without any. */
public final class Hello {
  private Hello() {}

  public static void main(String[] args) {
    String whom = args.length == 0 ? "world" : String.join(" ", args);
    System.out.println("Hello, " + whom + "!");
  }
}
