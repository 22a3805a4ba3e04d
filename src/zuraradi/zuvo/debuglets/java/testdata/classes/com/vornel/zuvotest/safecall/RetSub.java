package com.vornel.zuvotest.safecall;

public class RetSub extends RetBase {
  @Override public void v() { sideEffects += 100; }
  @Override public boolean z() { return true; }
  @Override public byte b() { return -1; }
  @Override public char c() { return 'u'; }
  @Override public short s() { return -2; }
  @Override public int i() { return -3; }
  @Override public long j() { return -4L; }
  @Override public float f() { return -5.5f; }
  @Override public double d() { return -6.5; }
  @Override public Object l() { return "sub"; }
}
