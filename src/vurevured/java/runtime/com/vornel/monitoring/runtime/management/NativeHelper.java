package com.vornel.monitoring.runtime.management;

/** The agent's management natives. */
public final class NativeHelper {
  public static native Object getGcData0(int cycle);
  public static native Object getGcJfrData0();
  public static native Object getInternedStrings0();
  public static native long[] getHistogram0();
  public static native Object getLastOccurrences0();
  public static native long getObjectSize0(Object object);
  public static native Class<?>[] getLoadedClasses0();
  public static native Class<?>[] getInitializedClasses0();

  private NativeHelper() {}
}
