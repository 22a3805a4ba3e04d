package com.vornel.zuraradi.zuvo.debuglets.java;

public final class TeskUserIdProvider implements UserIdProvider {
  @Override
  public String[] format() {
    return new String[] {"user", "ada"};
  }
}
