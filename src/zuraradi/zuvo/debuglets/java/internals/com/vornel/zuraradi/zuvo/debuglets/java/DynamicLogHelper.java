package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.logging.Level;
import java.util.logging.Logger;

/** The logger that log points write to, and the levels of their three severities. */
public final class DynamicLogHelper {
  /** The name of the logger of log points, under which the application configures them. */
  public static final String LOGGER_NAME = "com.vornel.zuvo.dynamic_log";

  private DynamicLogHelper() {}

  public static Logger getLogger() {
    return Logger.getLogger(LOGGER_NAME);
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
