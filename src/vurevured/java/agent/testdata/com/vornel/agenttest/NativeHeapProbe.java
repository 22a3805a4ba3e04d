package com.vornel.agenttest;

/** Reaches a native that the test binds through a chain of Java frames of a chosen depth. */
public final class NativeHeapProbe {
  /** Reports one sampled allocation of `size` bytes under `handle` to the allocator's hooks. */
  static native void allocate(long handle, long size);

  /** The native below `levels` + 1 frames of nest. */
  public static void nest(int levels, long handle, long size) {
    if (levels <= 0) {
      allocate(handle, size);
      return;
    }
    nest(levels - 1, handle, size);
  }

  /** The native below five frames of nest: with the native's own, six frames under this one. */
  public static void retain(long handle, long size) {
    nest(4, handle, size);
  }

  private NativeHeapProbe() {}
}
