package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * A hub client that keeps what it is sent. Its behaviour is set through static fields shared with
 * the test: with {@code failing} set every call throws, the next {@code transmitFailures}
 * transmissions throw, and the list answers a timeout or {@code listElements} in
 * {@code listFormat}.
 */
public final class CravelHubClientV2 implements HubClient {
  public static volatile boolean failing;
  public static volatile int transmitFailures;
  public static volatile boolean listTimeout;
  public static volatile String listFormat;
  public static volatile byte[][] listElements;
  public static volatile int isEnabledFailures;  // the next isEnabled calls throw
  public static volatile boolean enabled;
  public static volatile long listDelayMillis;  // how long a list call waits before it answers
  public static volatile boolean listFailing;  // every list call throws

  static {
    reset();
  }

  public static void reset() {
    failing = false;
    transmitFailures = 0;
    listTimeout = false;
    listFormat = null;
    listElements = new byte[][] {new byte[] {1, 0, 2}, new byte[0]};
    isEnabledFailures = 0;
    enabled = true;
    listDelayMillis = 0;
    listFailing = false;
  }

  public final List<String> calls = Collections.synchronizedList(new ArrayList<>());
  public byte[] lastBreakpoint;

  private void call(String what) {
    if (failing) {
      throw new IllegalStateException(what + " refused");
    }
    calls.add(what);
  }

  @Override
  public boolean registerDebuggee(Map<String, String> labels) {
    call("registerDebuggee " + labels.get("module"));
    return enabled;
  }

  @Override
  public ListActiveBreakpointsResult listActiveBreakpoints() throws InterruptedException {
    if (listDelayMillis > 0) {
      Thread.sleep(listDelayMillis);
    }
    call("listActiveBreakpoints");
    if (listFailing) {
      throw new IllegalStateException("list refused");
    }
    return new ListActiveBreakpointsResult(listTimeout, listFormat, listElements);
  }

  @Override
  public void transmitBreakpointUpdate(String format, String breakpointId, byte[] breakpoint) {
    if (transmitFailures > 0) {
      transmitFailures--;
      throw new IllegalStateException("transmission refused");
    }
    call("transmitBreakpointUpdate " + format + " " + breakpointId + " " + breakpoint.length);
    lastBreakpoint = breakpoint;
  }

  @Override
  public void registerBreakpointCanary(String breakpointId) {
    call("registerBreakpointCanary " + breakpointId);
  }

  @Override
  public void approveBreakpointCanary(String breakpointId) {
    call("approveBreakpointCanary " + breakpointId);
  }

  @Override
  public void shutdown() {
    call("shutdown");
  }

  @Override
  public boolean isEnabled() {
    if (isEnabledFailures > 0) {
      isEnabledFailures--;
      throw new IllegalStateException("not yet");
    }
    call("isEnabled");
    return enabled;
  }
}
