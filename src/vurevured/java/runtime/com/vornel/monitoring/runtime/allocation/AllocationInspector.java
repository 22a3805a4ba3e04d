package com.vornel.monitoring.runtime.allocation;

/** The agent's allocation-instrumentation natives. */
public final class AllocationInspector {
  public static native void addNativeInstrumentation0(String library, String function);
  public static native void removeNativeInstrumentation0(String library, String function);
  public static native void addNativeSampler0(String library, String function);
  public static native void addSamplingNativeInstrumentation0(String library, String function);
  public static native void addGarbageCollectionInstrumentation0(String library, String function);
  public static native void addGarbageCollectionInstrumentationForTLAB0(
      String library, String function);

  private AllocationInspector() {}
}
