package com.vornel.zuraradi.zuvo.debuglets.java;

/** The end-user identity of a cluster task: a task serves no end user, so there is none. */
public final class TeskUserIdProvider implements UserIdProvider {
  @Override
  public String[] format() {
    return null;
  }
}
