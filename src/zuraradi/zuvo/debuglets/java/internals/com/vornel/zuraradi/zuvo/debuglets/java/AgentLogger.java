package com.vornel.zuraradi.zuvo.debuglets.java;

/** Writes to the agent's native log. */
public final class AgentLogger {
  private AgentLogger() {}

  public static native void info(String message);

  public static native void warn(String message);

  public static native void severe(String message);
}
