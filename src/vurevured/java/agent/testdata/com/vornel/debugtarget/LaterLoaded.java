package com.vornel.debugtarget;

/**
 * Loaded only when the program calls it, after the debugger has set its breakpoints. The split
 * program carries it in the archive that its own archive's manifest names.
 */
final class LaterLoaded {
  static int run(int rounds) { // line:run-declaration
    int total = 0; // line:run-first
    for (int round = 0; round < rounds; round++) {
      total += round; // line:later
    }
    return twice(total);
  } // line:run-end

  // Between two methods: a blank line above, this comment, an annotation and a declaration.
  @SuppressWarnings("unused")
  static int twice(int total) {
    return 2 * total; // line:twice
  }

  private LaterLoaded() {}
}
