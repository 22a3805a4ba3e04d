package com.vornel.zuraradi.zuvo.debuglets.java;

public final class TeskBreakpointLabelsProvider implements BreakpointLabelsProvider {
  @Override
  public String[] format() {
    return new String[] {"task", "7", "job", null};
  }
}
