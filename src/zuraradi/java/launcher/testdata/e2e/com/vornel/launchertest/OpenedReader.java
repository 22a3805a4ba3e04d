package com.vornel.launchertest;

import java.lang.reflect.Field;

/**
 * Reads a private field of java.lang, which only a module opened to the class path allows (the
 * manifest's Add-Opens), and prints its JDK's feature version.
 */
public final class OpenedReader {
  private OpenedReader() {}

  public static void main(String[] args) throws Exception {
    Field value = String.class.getDeclaredField("value");
    try {
      value.setAccessible(true);
      System.out.println("opened: " + ((byte[]) value.get("abc")).length);
    } catch (RuntimeException e) {
      System.out.println("closed: " + e.getClass().getName());
    }
    System.out.println("feature=" + Runtime.version().feature());
  }
}
