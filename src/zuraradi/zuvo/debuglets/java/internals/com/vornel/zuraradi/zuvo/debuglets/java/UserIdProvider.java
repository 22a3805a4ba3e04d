package com.vornel.zuraradi.zuvo.debuglets.java;

/** The identity of the end user of a breakpoint hit: kind and id. */
public interface UserIdProvider {
  String[] format();
}
