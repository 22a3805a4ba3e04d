package com.vornel.monitoring.runtime.instrumentation;

/** The agent's lock-instrumentation natives. */
public final class LockInstrumenter {
  public static native void onMonitorContendedEnter();
  public static native void onMonitorContendedEntered();

  private LockInstrumenter() {}
}
