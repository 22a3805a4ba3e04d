package com.vornel.zuraradi.zuvo.debuglets.java;

/** Labels of a breakpoint hit: keys and values alternately. */
public interface BreakpointLabelsProvider {
  String[] format();
}
