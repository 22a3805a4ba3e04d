package com.vornel.monitoring.runtime;

import java.util.ArrayList;
import java.util.List;

/** The CPU profiler's counts and errors the agent reports. */
public final class ProfileStatistics {
  public final long totalTicks;
  public final long filledTicks;
  public final List<String> errors = new ArrayList<>();

  public ProfileStatistics(long totalTicks, long filledTicks) {
    this.totalTicks = totalTicks;
    this.filledTicks = filledTicks;
  }

  public void addError(int count, String text) {
    errors.add(count + " " + text);
  }
}
