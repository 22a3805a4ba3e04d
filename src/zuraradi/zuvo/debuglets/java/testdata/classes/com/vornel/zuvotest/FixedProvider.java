package com.vornel.zuvotest;

import com.vornel.zuraradi.zuvo.debuglets.java.BreakpointLabelsProvider;
import com.vornel.zuraradi.zuvo.debuglets.java.UserIdProvider;

/** A labels and user-identity provider whose format gives the strings it was made with, or throws. */
public final class FixedProvider implements BreakpointLabelsProvider, UserIdProvider {
  private final String[] strings;
  private final boolean throwing;

  public FixedProvider(String[] strings, boolean throwing) {
    this.strings = strings;
    this.throwing = throwing;
  }

  @Override
  public String[] format() {
    if (throwing) {
      throw new IllegalStateException("no strings today");
    }
    return strings;
  }
}
