package com.vornel.zuraradi.java.version;

/**
 * The Java version the program runs on, as the agent's native code asks for it (which Unsafe class
 * parks a waiting thread: the contention profile cuts its frames from the top of a trace).
 */
public final class RuntimeVersion {
  public static boolean isAtLeast9() {
    return Runtime.version().feature() >= 9;
  }

  private RuntimeVersion() {}
}
