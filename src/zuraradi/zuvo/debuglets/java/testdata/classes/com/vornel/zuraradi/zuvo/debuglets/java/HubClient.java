package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.Map;

/** The agent's exchange with the debugger backend. */
public interface HubClient {
  /** One answer of listActiveBreakpoints. */
  final class ListActiveBreakpointsResult {
    /** How often a format or a list was read, for the tests. */
    public static volatile int contentReads;

    private final boolean isTimeout;
    private final String format;
    private final byte[][] activeBreakpoints;

    public ListActiveBreakpointsResult(
        boolean isTimeout, String format, byte[][] activeBreakpoints) {
      this.isTimeout = isTimeout;
      this.format = format;
      this.activeBreakpoints = activeBreakpoints;
    }

    public boolean getIsTimeout() {
      return isTimeout;
    }

    public String getFormat() {
      contentReads++;
      return format;
    }

    public byte[][] getActiveBreakpoints() {
      contentReads++;
      return activeBreakpoints;
    }
  }

  boolean registerDebuggee(Map<String, String> labels) throws Exception;

  ListActiveBreakpointsResult listActiveBreakpoints() throws Exception;

  void transmitBreakpointUpdate(String format, String breakpointId, byte[] breakpoint)
      throws Exception;

  void registerBreakpointCanary(String breakpointId) throws Exception;

  void approveBreakpointCanary(String breakpointId) throws Exception;

  void shutdown();

  boolean isEnabled() throws Exception;
}
