package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.function.Function;
import java.util.stream.Stream;

/**
 * The function of the agent's stack walks (live_frames.cc): keeps the first {@code limit} frames
 * of the walk, top first, in an array.
 */
final class TopFrames implements Function<Stream<StackWalker.StackFrame>, Object[]> {
  private final int limit;

  TopFrames(int limit) {
    this.limit = limit;
  }

  @Override
  public Object[] apply(Stream<StackWalker.StackFrame> frames) {
    return frames.limit(limit).toArray();
  }
}
