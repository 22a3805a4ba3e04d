package com.vornel.agenttest;

/** Prints whether the monitoring agent announced itself to Java code. */
public final class AgentCheck {
  public static void main(String[] args) {
    try {
      Class.forName("com.vornel.monitoring.runtime.agentdetection.AgentPresent");
      System.out.println("agent present");
    } catch (ClassNotFoundException e) {
      System.out.println("agent absent");
    }
  }
}
