package com.vornel.zuraradi.zuvo.debuglets.java;

import java.io.File;
import java.net.MalformedURLException;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * The class loader of the agent's Java side: it reads the agent's classes from the internals
 * archive alone (its parent is the bootstrap loader, so the application's copies of the same names
 * never mix in), and shares the JDK's "java." classes with the application through the system
 * class loader. The agent defines this class from bytes it carries, built for class-file version
 * 55 so that every supported JVM takes it.
 */
public final class InternalsClassLoader extends URLClassLoader {
  public InternalsClassLoader(String archivePath) throws MalformedURLException {
    // The path as a file URL, characters such as '#', '%' and ' ' escaped.
    super(new URL[] {new File(archivePath).toURI().toURL()}, null);
  }

  @Override
  protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
    if (name.startsWith("java.")) {
      return ClassLoader.getSystemClassLoader().loadClass(name);
    }
    return super.loadClass(name, resolve);
  }
}
