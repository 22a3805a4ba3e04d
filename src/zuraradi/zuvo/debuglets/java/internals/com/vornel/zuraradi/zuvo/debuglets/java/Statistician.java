package com.vornel.zuraradi.zuvo.debuglets.java;

/** The statistics of one of the agent's native statisticians. */
public final class Statistician {
  public final int count;
  public final double minimum;
  public final double maximum;
  public final double mean;
  public final double standardDeviation;

  private Statistician(
      int count, double minimum, double maximum, double mean, double standardDeviation) {
    this.count = count;
    this.minimum = minimum;
    this.maximum = maximum;
    this.mean = mean;
    this.standardDeviation = standardDeviation;
  }

  public static native Statistician getStatistics(String name);
}
