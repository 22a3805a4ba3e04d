package com.vornel.zuraradi.java.version;

/** Test stand-in for the runtime's Java version query: the tests run on Java 17. */
public final class RuntimeVersion {
  public static boolean isAtLeast9() {
    return Runtime.version().feature() >= 9;
  }

  private RuntimeVersion() {}
}
