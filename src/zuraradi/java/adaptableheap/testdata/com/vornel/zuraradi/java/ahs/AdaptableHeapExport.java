package com.vornel.zuraradi.java.ahs;

/** The heap-sizing worker's figures as Java reads them through its natives. */
public final class AdaptableHeapExport {
  private AdaptableHeapExport() {}

  static native double ahsComputedTargetGcCpuOverhead0();

  static native double ahsFlagTargetGcCpuOverhead0();

  static native double ahsEffectiveAverageGcCpuOverhead0();

  /** The computed target, the configured target and the effective average, in that order. */
  public static double[] figures() {
    return new double[] {
      ahsComputedTargetGcCpuOverhead0(),
      ahsFlagTargetGcCpuOverhead0(),
      ahsEffectiveAverageGcCpuOverhead0()
    };
  }
}
