package com.vornel.zuraradi.zuvo.debuglets.java;

import java.io.IOException;
import java.io.InputStream;

public final class ClassPathLookup {
  private ClassPathLookup() {}

  /** The class file of {@code cls}, as its class loader finds it. */
  public static byte[] readClassFile(Class<?> cls) throws IOException {
    String name = cls.getName();
    String resource = name.substring(name.lastIndexOf('.') + 1) + ".class";
    try (InputStream in = cls.getResourceAsStream(resource)) {
      if (in == null) {
        throw new IOException("no class file for " + name);
      }
      return in.readAllBytes();
    }
  }
}
