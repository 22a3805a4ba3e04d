package com.vornel.agenttest;

import java.util.ArrayList;
import java.util.List;

/** Keeps byte arrays allocated in one known method until they are dropped. */
public final class Retainer {
  private static final int CHUNK_BYTES = 64 * 1024;
  private static List<byte[]> kept = new ArrayList<>();

  /** Allocates `mib` MiB as 64 KiB arrays and keeps them. */
  public static void keep(int mib) {
    int chunks = mib * (1024 * 1024 / CHUNK_BYTES);
    for (int i = 0; i < chunks; i++) {
      kept.add(new byte[CHUNK_BYTES]);
    }
  }

  /** Lets every kept array die. */
  public static void drop() {
    kept = new ArrayList<>();
  }

  /** keep(64), drop, keep(16): at exit 16 MiB live, 64 MiB dead, a 64 MiB peak. */
  public static void main(String[] args) {
    keep(64);
    drop();
    System.gc();
    keep(16);
    System.out.println("kept " + kept.size());
  }
}
