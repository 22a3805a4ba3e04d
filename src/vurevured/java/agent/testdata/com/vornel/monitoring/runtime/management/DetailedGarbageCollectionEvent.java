package com.vornel.monitoring.runtime.management;

/** Test stand-in of the product class (src/vurevured/java/runtime), refusing one first value. */
public final class DetailedGarbageCollectionEvent {
  /** A first long for which the constructors throw. */
  public static final long REFUSED_LONG0 = 666;

  /** The leading longs in argument order: ten in the first data format, twelve in the second. */
  public final long[] values;
  public final long[] first;
  public final long[] second;

  public DetailedGarbageCollectionEvent(
      long a0, long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9,
      long[] first, long[] second) {
    refuse(a0);
    this.values = new long[] {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    this.first = first;
    this.second = second;
  }

  public DetailedGarbageCollectionEvent(
      long a0, long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8, long a9,
      long a10, long a11, long[] first, long[] second) {
    refuse(a0);
    this.values = new long[] {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    this.first = first;
    this.second = second;
  }

  private static void refuse(long a0) {
    if (a0 == REFUSED_LONG0) {
      throw new IllegalStateException("refused");
    }
  }
}
