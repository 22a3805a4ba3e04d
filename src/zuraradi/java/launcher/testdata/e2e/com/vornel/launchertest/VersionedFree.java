package com.vornel.launchertest;

/**
 * Frees blocks of the process's allocator with the C library's free as a JNI library finds it by
 * name and version in the C library's handle, and the other way round (the library named by the
 * first argument, loaded with System.load).
 */
public final class VersionedFree {
  private VersionedFree() {}

  /** The number of blocks freed, or a negative number when a look-up failed. */
  private static native int freeBlocks(int count);

  public static void main(String[] args) {
    System.load(args[0]);
    System.out.println("freed " + freeBlocks(1000) + " blocks");
  }
}
