// A class of the default package named like a class of java.lang.
public class Process {
  public static int VALUE = 13;
}
