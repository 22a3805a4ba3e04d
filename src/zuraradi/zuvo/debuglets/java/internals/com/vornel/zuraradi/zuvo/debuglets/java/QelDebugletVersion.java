package com.vornel.zuraradi.zuvo.debuglets.java;

/** The version of the agent's Java side, logged when the agent starts. */
public final class QelDebugletVersion {
  private static final String VERSION = "zuvo-java-1.0";

  private QelDebugletVersion() {}

  public static String getVersion() {
    return VERSION;
  }
}
