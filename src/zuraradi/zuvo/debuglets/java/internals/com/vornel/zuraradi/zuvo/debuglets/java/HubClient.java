package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.Map;

/**
 * The agent's exchange with the debugger backend. Breakpoints travel serialized, in the format that
 * each call names.
 */
public interface HubClient {
  /** One answer of {@link #listActiveBreakpoints}. */
  class ListActiveBreakpointsResult {
    private final boolean isTimeout;
    private final String format;
    private final byte[][] activeBreakpoints;
    private final String[] sourceNames;

    public ListActiveBreakpointsResult(
        boolean isTimeout, String format, byte[][] activeBreakpoints) {
      this(isTimeout, format, activeBreakpoints, null);
    }

    public ListActiveBreakpointsResult(
        boolean isTimeout, String format, byte[][] activeBreakpoints, String[] sourceNames) {
      this.isTimeout = isTimeout;
      this.format = format;
      this.activeBreakpoints = activeBreakpoints;
      this.sourceNames = sourceNames;
    }

    /** The list did not change within the call's wait: nothing else is to be read. */
    public boolean getIsTimeout() {
      return isTimeout;
    }

    /** The format of every element of {@link #getActiveBreakpoints}. */
    public String getFormat() {
      return format;
    }

    /** The full list of active breakpoints. */
    public byte[][] getActiveBreakpoints() {
      return activeBreakpoints;
    }

    /**
     * Where each element of {@link #getActiveBreakpoints} came from (a file name, say), for the
     * messages about an element that cannot be read; null when the client does not tell.
     */
    public String[] getSourceNames() {
      return sourceNames;
    }
  }

  /** Registers the application; whether the debugger is enabled for it. */
  boolean registerDebuggee(Map<String, String> labels) throws Exception;

  ListActiveBreakpointsResult listActiveBreakpoints() throws Exception;

  void transmitBreakpointUpdate(String format, String breakpointId, byte[] breakpoint)
      throws Exception;

  void registerBreakpointCanary(String breakpointId) throws Exception;

  void approveBreakpointCanary(String breakpointId) throws Exception;

  /** Ends the exchange: a pending list call returns at once. */
  void shutdown();

  /** Whether the debugger may run; throws while that cannot be told yet. */
  boolean isEnabled() throws Exception;
}
