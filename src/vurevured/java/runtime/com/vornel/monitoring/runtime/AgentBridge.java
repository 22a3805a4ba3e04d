package com.vornel.monitoring.runtime;

/**
 * The monitoring agent's natives, answered by the agent linked into the launcher. Streams are
 * {@link java.io.OutputStream}s; the profiles they receive are pprof profiles. Each export needs
 * the agent item that switches its data on (contentionz, histogram, codez, heapz:tlab,
 * native_heapz, mmapz); without it the call does nothing or answers an empty result.
 */
public final class AgentBridge {
  /** Writes the bytecode listing of the methods named {@code package.Class.method}. */
  public static native void dumpByteCodeImpl(String name, Object stream);
  /** Writes the JIT-compiled code of the methods named {@code package.Class.method}. */
  public static native void dumpMachineCodeImpl(String name, Object stream);
  /** Writes the contention profile; answers 0 when written. */
  public static native int exportContentionzFormatImpl(boolean format, Object stream);
  public static native int resetContentionzSummaryImpl();
  /** The total contended wait measured, in nanoseconds. */
  public static native long getTotalContentionTimeImpl();
  /** Measures about one contended wait in {@code period}. */
  public static native void setContentionzPeriodImpl(int period);
  public static native void pingImpl();
  public static native boolean isDebug0();
  public static native boolean isUsingTlabSampling0();
  /** The object histogram after a full collection, as text. */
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
  /** GC events the JVM pushed, as {@link GcEventMetric}s; waits up to the timeout for one. */
  public static native Object[] waitForEvents(long timeoutMillis);

  /** A GC event the agent hands to Java: its kind and data as the JVM pushed them. */
  public static final class GcEventMetric {
    public final long kind;
    public final long data;

    private GcEventMetric(long kind, long data) {
      this.kind = kind;
      this.data = data;
    }

    /** The agent's factory of events. */
    public static GcEventMetric createEventMetric(long kind, long data) {
      return new GcEventMetric(kind, data);
    }
  }

  private AgentBridge() {}
}
