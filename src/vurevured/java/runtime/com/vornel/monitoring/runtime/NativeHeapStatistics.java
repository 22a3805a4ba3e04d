package com.vornel.monitoring.runtime;

/** The native heap usage the agent reports. */
public final class NativeHeapStatistics {
  public final long allocWeight;
  public final long freeWeight;
  public final long allocBytes;
  public final long freeBytes;

  private NativeHeapStatistics(long allocWeight, long freeWeight, long allocBytes, long freeBytes) {
    this.allocWeight = allocWeight;
    this.freeWeight = freeWeight;
    this.allocBytes = allocBytes;
    this.freeBytes = freeBytes;
  }

  public static NativeHeapStatistics create(
      long allocWeight, long freeWeight, long allocBytes, long freeBytes) {
    return new NativeHeapStatistics(allocWeight, freeWeight, allocBytes, freeBytes);
  }
}
