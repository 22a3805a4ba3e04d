package com.vornel.launchertest;

/**
 * A main method of an instance, which JDK 25's launcher runs on an instance made by the class's
 * constructor (an older JDK's finds no main method).
 */
public class InstanceMain {
  private final String greeting;

  InstanceMain() {
    greeting = "instance main of";
  }

  void main(String[] args) {
    System.out.println(greeting + " [" + String.join(" ", args) + "]");
  }
}
