package com.vornel.monitoring.runtime.management;

/** The JVM's GC history as the agent builds it: the values in argument order. */
public final class GarbageCollectionHistory {
  /** The four longs in argument order; null when built empty. */
  public final long[] values;
  public final DetailedGarbageCollectionEvent[] events;

  public GarbageCollectionHistory() {
    this.values = null;
    this.events = null;
  }

  public GarbageCollectionHistory(
      long a, long b, long c, long d, DetailedGarbageCollectionEvent[] events) {
    this.values = new long[] {a, b, c, d};
    this.events = events;
  }
}
