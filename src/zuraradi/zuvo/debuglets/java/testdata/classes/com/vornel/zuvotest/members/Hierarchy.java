package com.vornel.zuvotest.members;

/** Classes whose fields and methods the class metadata tests list. */
public final class Hierarchy {
  private Hierarchy() {}

  public static class A {
    int a1 = 1;
    int a2 = 2;
  }

  public static class B extends A {
    int b1 = 3;
  }

  public static class C extends B {
    int c1 = 4;
    String c2 = "five";
  }

  /** A field of C's name again: the subclass's own hides it. */
  public static class Shadowing extends C {
    int c1 = 40;
  }

  public static class Base {
    public Object get() {
      return null;
    }

    public static int f() {
      return 1;
    }
  }

  public static class Derived extends Base {
    @Override
    public String get() {
      return "derived";
    }
  }

  public interface Top {
    void top();
  }

  public interface Middle extends Top {
    void middle();
  }

  public interface Shared {
    int LIMIT = 5;

    void shared();
  }

  public static class Parent implements Shared {
    @Override
    public void shared() {}
  }

  /** Implements Shared directly and through Parent. */
  public static class Child extends Parent implements Shared {}

  /** Fields a policy hides: all of `secret`, the value of `pin`, all of `HIDDEN_STATIC`. */
  public static class Guarded {
    static int HIDDEN_STATIC = 9;
    static int shownStatic = 8;
    int secret = 7;
    int pin = 1234;
    int open = 6;
  }

  /** Fields all of which a policy hides. */
  public static class AllHidden {
    int secret = 1;
    int pin = 2;
  }

  public static class NoFields {}

  /** An object of an anonymous class that holds `x` in the synthetic field val$x. */
  public static Object capturing(final int x) {
    return new Object() {
      @Override
      public String toString() {
        return "captured " + x;
      }
    };
  }
}
