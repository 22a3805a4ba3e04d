package com.vornel.launchertest;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Field;
import jdk.incubator.foreign.CLinker;
import jdk.incubator.foreign.FunctionDescriptor;
import jdk.incubator.foreign.MemoryAddress;
import jdk.incubator.foreign.MemorySegment;
import jdk.incubator.foreign.ResourceScope;
import jdk.incubator.foreign.SymbolLookup;

/**
 * Calls the C library's malloc, free and strdup as the JDK's foreign linker finds them, by name in
 * the C library, and mixes their blocks with the JVM's own: each must be the process's allocator.
 */
public final class ForeignFree {
  public static void main(String[] args) throws Throwable {
    CLinker linker = CLinker.getInstance();
    SymbolLookup libc = CLinker.systemLookup();
    MethodHandle malloc = linker.downcallHandle(libc.lookup("malloc").get(),
        MethodType.methodType(MemoryAddress.class, long.class),
        FunctionDescriptor.of(CLinker.C_POINTER, CLinker.C_LONG));
    MethodHandle free = linker.downcallHandle(libc.lookup("free").get(),
        MethodType.methodType(void.class, MemoryAddress.class),
        FunctionDescriptor.ofVoid(CLinker.C_POINTER));
    MethodHandle strdup = linker.downcallHandle(libc.lookup("strdup").get(),
        MethodType.methodType(MemoryAddress.class, MemoryAddress.class),
        FunctionDescriptor.of(CLinker.C_POINTER, CLinker.C_POINTER));
    // The JVM's own allocation and free, reached through reflection: sun.misc.Unsafe named in the
    // source draws a warning from every build.
    Class<?> type = Class.forName("sun.misc.Unsafe");
    Field field = type.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    Object unsafe = field.get(null);
    MethodHandles.Lookup lookup = MethodHandles.lookup();
    MethodHandle allocate = lookup.findVirtual(type, "allocateMemory",
        MethodType.methodType(long.class, long.class)).bindTo(unsafe);
    MethodHandle release = lookup.findVirtual(type, "freeMemory",
        MethodType.methodType(void.class, long.class)).bindTo(unsafe);
    int blocks = 0;
    try (ResourceScope scope = ResourceScope.newConfinedScope()) {
      MemorySegment text = CLinker.toCString("a string strdup copies", scope);
      for (int i = 0; i < 1000; i++) {
        // strdup allocates with the malloc that every call from the C library binds to.
        MemoryAddress copy = (MemoryAddress) strdup.invokeExact(text.address());
        free.invokeExact(copy);
        long theirs = (long) allocate.invokeExact(64L + i);
        free.invokeExact(MemoryAddress.ofLong(theirs));
        MemoryAddress mine = (MemoryAddress) malloc.invokeExact(64L + i * 100);
        release.invokeExact(mine.toRawLongValue());
        blocks += 3;
      }
    }
    System.out.println("freed " + blocks + " blocks");
  }
}
