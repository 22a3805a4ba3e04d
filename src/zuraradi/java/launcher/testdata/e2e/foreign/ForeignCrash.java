package com.vornel.launchertest;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import jdk.incubator.foreign.CLinker;
import jdk.incubator.foreign.FunctionDescriptor;
import jdk.incubator.foreign.MemoryAddress;
import jdk.incubator.foreign.MemorySegment;
import jdk.incubator.foreign.ResourceScope;

/**
 * Faults through the JDK's foreign linker: the C library's qsort, called through the linker,
 * calls back a Java comparator, which calls a function pointer to an address where nothing is
 * mapped. The faulting thread's stack passes the linker's call stub and its upcall stub, code
 * the JVM generates without naming it to agents.
 */
public final class ForeignCrash {
  private static final CLinker LINKER = CLinker.getInstance();
  // One page into the address space, below where anything is mapped.
  private static final MethodHandle NOWHERE = LINKER.downcallHandle(MemoryAddress.ofLong(4096),
      MethodType.methodType(void.class), FunctionDescriptor.ofVoid());

  private ForeignCrash() {}

  static int compare(MemoryAddress left, MemoryAddress right) throws Throwable {
    NOWHERE.invokeExact();
    return 0;
  }

  public static void main(String[] args) throws Throwable {
    MethodHandle qsort = LINKER.downcallHandle(CLinker.systemLookup().lookup("qsort").get(),
        MethodType.methodType(void.class, MemoryAddress.class, long.class, long.class,
            MemoryAddress.class),
        FunctionDescriptor.ofVoid(CLinker.C_POINTER, CLinker.C_LONG, CLinker.C_LONG,
            CLinker.C_POINTER));
    MethodHandle compare = MethodHandles.lookup().findStatic(ForeignCrash.class, "compare",
        MethodType.methodType(int.class, MemoryAddress.class, MemoryAddress.class));
    try (ResourceScope scope = ResourceScope.newConfinedScope()) {
      MemoryAddress comparator = LINKER.upcallStub(compare,
          FunctionDescriptor.of(CLinker.C_INT, CLinker.C_POINTER, CLinker.C_POINTER), scope);
      MemorySegment ints = MemorySegment.allocateNative(16, scope);
      System.out.println("sorting");
      System.out.flush();
      qsort.invokeExact(ints.address(), 4L, 4L, comparator);
    }
  }
}
