package com.vornel.zuraradi.zuvo.debuglets.java;

public final class QelDebugletVersion {
  private QelDebugletVersion() {}

  public static String getVersion() {
    return "zuvo-test-1";
  }
}
