package com.vornel.launchertest;

import java.io.FileOutputStream;
import java.io.PrintStream;

/**
 * A program whose main throws; "handler" first installs a default uncaught-exception handler,
 * "seterr FILE" first points System.err at FILE, "noisy" throws an exception that prints a line
 * each time its message is read.
 */
public final class Thrower {
  private Thrower() {}

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("handler")) {
      Thread.setDefaultUncaughtExceptionHandler(
          (thread, e) -> System.out.println("handler got " + e.getMessage() + " on " + thread.getName()));
    } else if (args.length > 1 && args[0].equals("seterr")) {
      System.setErr(new PrintStream(new FileOutputStream(args[1]), true));
    }
    if (args.length > 0 && args[0].equals("noisy")) {
      throw new IllegalStateException("thrown by main") {
        @Override
        public String getMessage() {
          System.out.println("message read");
          return super.getMessage();
        }
      };
    }
    throw new IllegalStateException("thrown by main");
  }
}
