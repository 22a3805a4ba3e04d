// Objects and methods that the JNI helper tests call from native code.
public class JniSubject {
  public static class BadToString {
    @Override
    public String toString() {
      throw new IllegalStateException("toString refused");
    }
  }

  private final String name;

  public JniSubject(String name) {
    this.name = name;
  }

  @Override
  public String toString() {
    return "JniSubject(" + name + ")";
  }

  public String greet(String who) {
    return "hello " + who;
  }

  public void fail(String why) {
    throw new IllegalArgumentException(why);
  }

  public static long[] allocateHuge() {
    return new long[Integer.MAX_VALUE - 16];
  }
}
