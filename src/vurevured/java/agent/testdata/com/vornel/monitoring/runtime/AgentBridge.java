package com.vornel.monitoring.runtime;

/**
 * Test stand-in of the product AgentBridge (src/vurevured/java/runtime): the same natives, and a GC
 * event factory that answers null for the data 13.
 */
public final class AgentBridge {
  public static native void dumpByteCodeImpl(String name, Object stream);
  public static native void dumpMachineCodeImpl(String name, Object stream);
  public static native int exportContentionzFormatImpl(boolean format, Object stream);
  public static native int resetContentionzSummaryImpl();
  public static native long getTotalContentionTimeImpl();
  public static native void setContentionzPeriodImpl(int period);
  public static native void pingImpl();
  public static native boolean isDebug0();
  public static native boolean isUsingTlabSampling0();
  public static native String exportObjectHistogramImpl();
  public static native int exportHeapzWithFeatures(long features, Object stream);
  public static native int exportGarbageHeapzWithFeatures(long features, Object stream);
  public static native int exportMmapzImpl(Object stream);
  public static native boolean hasCachedHeapStackTraces();
  public static native boolean hasFrequentGarbageHeapz();
  public static native void startNativeHeapProfiling(boolean withStacks);
  public static native int exportNativeHeapzFormatImpl(Object stream);
  public static native NativeHeapStatistics getNativeHeapStatisticsImpl();
  public static native ProfileStatistics getProfileStatisticsImpl();
  public static native String getLinkerBuildIDs0();
  public static native boolean hasGcEventMetricPush();
  public static native Object[] waitForEvents(long timeoutMillis);

  /** Test stand-in of a GC event: records the factory's arguments. */
  public static final class GcEventMetric {
    /** Data for which the factory answers null. */
    public static final long REFUSED_DATA = 13;

    public final long kind;
    public final long data;

    private GcEventMetric(long kind, long data) {
      this.kind = kind;
      this.data = data;
    }

    public static GcEventMetric createEventMetric(long kind, long data) {
      return data == REFUSED_DATA ? null : new GcEventMetric(kind, data);
    }
  }

  private AgentBridge() {}
}
