package com.vornel.zuvocap;

// The method-locals tests' subjects: instance, static, abstract and native methods, arguments of
// one and two slots, and locals in nested scopes that reuse slots.
public abstract class Locals {
  private int base = 3;

  public int instanceMethod(long wide, String text) {
    int total = base;
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      total += c;
    }
    {
      double ratio = wide / 2.0;
      total += (int) ratio;
    }
    String secret = text + total;
    return secret.length();
  }

  public static long staticMethod(double d, int n, Object o) {
    long sum = 0;
    if (o != null) {
      int hash = o.hashCode();
      sum += hash;
    } else {
      long fallback = n;
      sum += fallback;
    }
    return sum + (long) d;
  }

  public abstract void abstractMethod(int x);

  public native int nativeMethod(int y);

  public static void noArguments() {
    String secret = "s";
    secret.length();
  }
}
