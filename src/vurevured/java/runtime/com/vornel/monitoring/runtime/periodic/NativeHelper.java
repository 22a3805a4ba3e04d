package com.vornel.monitoring.runtime.periodic;

/** The agent's periodic thread-dump natives. */
public final class NativeHelper {
  public static native void doSigQuits0(int periodSeconds);
  public static native void stopSigQuits0();

  private NativeHelper() {}
}
