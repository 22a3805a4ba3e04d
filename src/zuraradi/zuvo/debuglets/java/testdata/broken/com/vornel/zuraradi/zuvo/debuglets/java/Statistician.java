package com.vornel.zuraradi.zuvo.debuglets.java;

/** A Statistician of another version: it lacks the constructor the agent calls. */
public final class Statistician {
  public Statistician() {}
}
