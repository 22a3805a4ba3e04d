package com.vornel.zuvotest.safecall;

// An application's text whose methods write Noisy's static field.
public class NoisyText implements CharSequence {
  @Override
  public int length() {
    Noisy.calls++;
    return 1;
  }

  @Override
  public char charAt(int index) {
    Noisy.calls++;
    return 'n';
  }

  @Override
  public CharSequence subSequence(int start, int end) {
    Noisy.calls++;
    return this;
  }

  @Override
  public String toString() {
    Noisy.calls++;
    return "n";
  }
}
