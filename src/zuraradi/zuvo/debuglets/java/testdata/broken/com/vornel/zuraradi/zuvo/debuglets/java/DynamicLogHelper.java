package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.logging.Level;
import java.util.logging.Logger;

/**
 * A DynamicLogHelper that misbehaves as {@code mode} says: 1, its getWarningLevel throws; 2, its
 * getLogger returns null; otherwise it behaves.
 */
public final class DynamicLogHelper {
  public static volatile int mode;

  private DynamicLogHelper() {}

  public static Logger getLogger() {
    return mode == 2 ? null : Logger.getLogger("com.vornel.zuvotest.broken_dynamic_log");
  }

  public static Level getInfoLevel() {
    return Level.INFO;
  }

  public static Level getWarningLevel() {
    if (mode == 1) {
      throw new IllegalStateException("no warning level");
    }
    return Level.WARNING;
  }

  public static Level getSevereLevel() {
    return Level.SEVERE;
  }
}
