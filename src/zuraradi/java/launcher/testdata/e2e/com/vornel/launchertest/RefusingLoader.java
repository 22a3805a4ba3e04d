package com.vornel.launchertest;

/**
 * A system class loader (-Djava.system.class.loader) that refuses the main class Thrower with an
 * exception that is no linkage error, as a jar whose signature does not verify does.
 */
public final class RefusingLoader extends ClassLoader {
  public RefusingLoader(ClassLoader parent) {
    super(parent);
  }

  @Override
  protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
    if (name.equals("com.vornel.launchertest.Thrower")) {
      throw new IllegalStateException("refused " + name);
    }
    return super.loadClass(name, resolve);
  }
}
