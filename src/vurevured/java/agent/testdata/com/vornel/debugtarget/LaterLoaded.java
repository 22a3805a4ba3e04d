package com.vornel.debugtarget;

/** Loaded only when the program calls it, after the debugger has set its breakpoints. */
final class LaterLoaded {
  static int run(int rounds) {
    int total = 0;
    for (int round = 0; round < rounds; round++) {
      total += round; // line:later
    }
    return total;
  }

  private LaterLoaded() {}
}
