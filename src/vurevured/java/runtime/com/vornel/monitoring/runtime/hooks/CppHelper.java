package com.vornel.monitoring.runtime.hooks;

/** The agent's allocator natives. */
public final class CppHelper {
  public static native boolean isPcMalloc0();
  public static native void getCppMallocz(Object stream);

  private CppHelper() {}
}
