package com.vornel.agenttest;

/** Calls the agent's exported AsyncGetCallTrace from a native that the test binds. */
public final class AgctProbe {
  /** {the walk's code, its frame count} with `skip` innermost frames left out. */
  static native int[] walk(int skip);

  public static int[] outer(int skip) {
    return walk(skip);
  }

  private AgctProbe() {}
}
