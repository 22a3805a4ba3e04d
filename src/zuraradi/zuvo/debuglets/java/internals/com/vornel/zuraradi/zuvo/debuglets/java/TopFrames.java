package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.Arrays;
import java.util.Iterator;
import java.util.function.Function;
import java.util.stream.Stream;

/**
 * The function of the agent's stack walks (live_frames.cc): keeps the first {@code limit} frames
 * of the walk, top first, with what the agent asks of each. It returns five arrays of one length:
 * the frames, their bytecode indexes ({@code int[]}), declaring classes, method names and method
 * descriptors. Asking here costs an interpreted call per item, where the agent asking each frame
 * through JNI would cost a call from native code into Java per item, on the application thread
 * that hit the breakpoint. A function holds nothing but its limit: one serves any number of
 * walks, on any thread.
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
    StackWalker.StackFrame[] top = new StackWalker.StackFrame[limit];
    int count = 0;
    Iterator<StackWalker.StackFrame> walked = frames.iterator();
    while (count < limit && walked.hasNext()) {
      top[count++] = walked.next();
    }
    int[] indexes = new int[count];
    Class<?>[] classes = new Class<?>[count];
    String[] names = new String[count];
    String[] descriptors = new String[count];
    for (int i = 0; i < count; i++) {
      indexes[i] = top[i].getByteCodeIndex();
      classes[i] = top[i].getDeclaringClass();
      names[i] = top[i].getMethodName();
      descriptors[i] = top[i].getDescriptor();
    }
    return new Object[] {
      count == limit ? top : Arrays.copyOf(top, count), indexes, classes, names, descriptors
    };
  }
}
