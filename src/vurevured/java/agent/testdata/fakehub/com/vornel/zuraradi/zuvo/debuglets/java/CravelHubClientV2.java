package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.Map;

/**
 * A stand-in for the agent's hub client, packed in place of the real one: {@link #isEnabled}
 * throws for the first calls (as many as the system property com.vornel.zuvotest.enabled_failures
 * says) and then answers false. Nothing else may be called. The program reads the number of calls
 * through {@link #enabledCalls()}.
 */
public final class CravelHubClientV2 implements HubClient {
  private static int enabledCalls;

  public static synchronized int enabledCalls() {
    return enabledCalls;
  }

  @Override
  public boolean isEnabled() {
    int failures = Integer.getInteger("com.vornel.zuvotest.enabled_failures", 0);
    synchronized (CravelHubClientV2.class) {
      enabledCalls++;
      System.out.println("isEnabled call " + enabledCalls);
      if (enabledCalls <= failures) {
        throw new IllegalStateException("isEnabled failure " + enabledCalls);
      }
    }
    return false;
  }

  @Override
  public boolean registerDebuggee(Map<String, String> labels) {
    throw new UnsupportedOperationException("registerDebuggee");
  }

  @Override
  public ListActiveBreakpointsResult listActiveBreakpoints() {
    throw new UnsupportedOperationException("listActiveBreakpoints");
  }

  @Override
  public void transmitBreakpointUpdate(String format, String breakpointId, byte[] breakpoint) {
    throw new UnsupportedOperationException("transmitBreakpointUpdate");
  }

  @Override
  public void registerBreakpointCanary(String breakpointId) {
    throw new UnsupportedOperationException("registerBreakpointCanary");
  }

  @Override
  public void approveBreakpointCanary(String breakpointId) {
    throw new UnsupportedOperationException("approveBreakpointCanary");
  }

  @Override
  public void shutdown() {}
}
