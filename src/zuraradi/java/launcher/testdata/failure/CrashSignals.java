// Java code whose faults the JVM handles itself (implicit null checks in compiled code, stack
// overflow) and a native method whose fault it must leave to the process's failure handler.
public final class CrashSignals {
  static final class Holder {
    int value;
  }

  static int read(Holder h) {
    return h.value;  // compiled with an implicit null check: a null holder faults
  }

  /** Reads through a null holder `count` times; returns how many NullPointerExceptions came. */
  public static int nullReads(int count) {
    Holder none = null;
    int caught = 0;
    for (int i = 0; i < count; i++) {
      try {
        read(none);
      } catch (NullPointerException e) {
        caught++;
      }
    }
    return caught;
  }

  static int depth(int n) {
    return depth(n + 1) + 1;
  }

  /** Recurses until the stack overflows; true when the error was caught. */
  public static boolean overflow() {
    try {
      depth(0);
      return false;
    } catch (StackOverflowError e) {
      return true;
    }
  }

  /** Bound by the test program to a function that writes through null. */
  public static native void writeThroughNull();
}
