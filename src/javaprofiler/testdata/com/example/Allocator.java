package com.example;

// Allocations from a known method, for the heap sampler's tests.
public class Allocator {
  // n byte arrays of `size` bytes each, kept in the returned array.
  public static byte[][] allocate(int n, int size) {
    byte[][] kept = new byte[n][];
    for (int i = 0; i < n; i++) {
      kept[i] = new byte[size];
    }
    return kept;
  }

  public static long currentThreadId() {
    return Thread.currentThread().getId();
  }
}
