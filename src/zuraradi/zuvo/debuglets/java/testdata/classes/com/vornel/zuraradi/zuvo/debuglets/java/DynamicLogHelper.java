package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.logging.Level;
import java.util.logging.Logger;

public final class DynamicLogHelper {
  private DynamicLogHelper() {}

  public static Logger getLogger() {
    return Logger.getLogger("com.vornel.zuvotest.dynamic_log");
  }

  public static Level getInfoLevel() {
    return Level.INFO;
  }

  public static Level getWarningLevel() {
    return Level.WARNING;
  }

  public static Level getSevereLevel() {
    return Level.SEVERE;
  }
}
