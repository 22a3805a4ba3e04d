package com.vornel.zuvotest.lookup;

// Lines of code, lines without code and lines outside methods for the class-path lookup's tests,
// which find the lines by the markers at their ends.
public class Lines {
  private int count; // marker: field

  public int add(int amount) { // marker: declaration
    int before = count; // marker: code
    // marker: comment inside a method

    count = before + amount; // marker: after comment
    return count;
  }

  // marker: comment above an annotation
  @Deprecated
  public int twice() {
    return add(add(0)); // marker: twice code
  }

  // A class whose constructor and method share one line.
  static final class One { Object o = this; Object f(Object v) { return v; } } // marker: one line

  // A function's class as Clojure compiles it: invoke hands its argument to invokeStatic, the
  // function's body, on a line both have code at.
  static final class Fn {
    static Object invokeStatic(Object a) { Object b = a;
      return b; } Object invoke(Object a) { return invokeStatic(a); } // marker: function
  }

  // A class whose name is not ASCII.
  static final class Gr\u00fc\u00dfe {
    int n() { return 1; } // marker: wide name
  }

  static final class Inner {
    String describe(Object value) {
      return "inner " + value; // marker: inner code
    }
  }
} // marker: class end
