package com.vornel.monitoring.runtime.management;

/** One collection of the JVM's GC history as the agent builds it: the values in argument order. */
public final class DetailedGarbageCollectionEvent {
  /** The leading longs in argument order: ten in the first data format, twelve in the second. */
  public final long[] values;
  public final long[] first;
  public final long[] second;

  public DetailedGarbageCollectionEvent(
      long a0, long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9,
      long[] first, long[] second) {
    this.values = new long[] {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    this.first = first;
    this.second = second;
  }

  public DetailedGarbageCollectionEvent(
      long a0, long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9,
      long a10, long a11, long[] first, long[] second) {
    this.values = new long[] {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    this.first = first;
    this.second = second;
  }
}
