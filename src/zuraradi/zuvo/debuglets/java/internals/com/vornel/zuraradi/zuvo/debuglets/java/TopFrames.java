package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.Arrays;
import java.util.Iterator;
import java.util.function.Function;
import java.util.stream.Stream;

/**
 * The function of the agent's stack walks (live_frames.cc): keeps the first {@code limit} frames
 * of the walk, top first, in an array.
 *
 * <p>It iterates instead of using the stream's operations: those create arrays through method
 * references, and the first method reference of a JVM that has linked none costs milliseconds, on
 * the application thread that hit the breakpoint.
 */
final class TopFrames implements Function<Stream<StackWalker.StackFrame>, Object[]> {
  private final int limit;

  TopFrames(int limit) {
    this.limit = limit;
  }

  @Override
  public Object[] apply(Stream<StackWalker.StackFrame> frames) {
    Object[] top = new Object[limit];
    int count = 0;
    Iterator<StackWalker.StackFrame> walked = frames.iterator();
    while (count < limit && walked.hasNext()) {
      top[count++] = walked.next();
    }
    return count == limit ? top : Arrays.copyOf(top, count);
  }
}
