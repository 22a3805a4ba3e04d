package com.vornel.launchertest;

/** A static main method without arguments, which JDK 25's launcher runs. */
public class NoArgumentMain {
  static void main() {
    System.out.println("static main without arguments");
  }
}
