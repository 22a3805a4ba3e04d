package com.vornel.zuvotest;

import com.vornel.zuraradi.zuvo.debuglets.java.HubClient;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * A hub client that keeps what it is sent, for the tests of the native side's exchange with it. Its behaviour is set through static fields shared with
 * the test: with {@code failing} set every call throws, the next {@code transmitFailures}
 * transmissions throw, and the list answers a timeout or {@code listElements} in
 * {@code listFormat}.
 *
 * <p>With {@code versioned} set the list is versioned: {@link #publishList} replaces it and bumps
 * its version, and a client that has seen the current version waits up to {@code LONG_POLL_MILLIS}
 * for a new one before it answers a timeout. With {@code blockingShutdown} set a transmission
 * stays in flight until shutdown begins, and shutdown waits until the sender is done with it:
 * until the transmission has returned and, with {@code shutdownAwaitsRoundEnd}, until the test
 * reports through {@link #endTransmissionRound} that the native round of sends has ended. Every
 * such wait gives up after {@code STALL_MILLIS} and records that it did, so a deadlock shows as a
 * recorded call instead of a hang.
 *
 * <p>Its list results count how often their format or list was read ({@code contentReads}).
 */
public final class RecordingHubClient implements HubClient {
  public static volatile boolean failing;
  public static volatile int transmitFailures;
  public static volatile boolean listTimeout;
  public static volatile String listFormat;
  public static volatile byte[][] listElements;
  public static volatile int isEnabledFailures;  // the next isEnabled calls throw
  public static volatile boolean enabled;
  public static volatile long listDelayMillis;  // how long a list call waits before it answers
  public static volatile boolean listFailing;  // every list call throws
  public static volatile boolean versioned;
  public static volatile boolean blockingShutdown;
  public static volatile boolean shutdownAwaitsRoundEnd;

  public static final long LONG_POLL_MILLIS = 200;
  static final long STALL_MILLIS = 10000;

  // Guarded by the class: the list's version, and the state of a blocking shutdown.
  private static int listVersion;
  private static boolean transmitInFlight;
  private static boolean shutdownStarted;
  private static boolean roundEnded;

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
    versioned = false;
    blockingShutdown = false;
    shutdownAwaitsRoundEnd = false;
    synchronized (RecordingHubClient.class) {
      listVersion = 0;
      transmitInFlight = false;
      shutdownStarted = false;
      roundEnded = false;
    }
  }

  /** Replaces the versioned list and wakes the clients waiting for it. */
  public static void publishList(String format, byte[][] elements) {
    synchronized (RecordingHubClient.class) {
      listFormat = format;
      listElements = elements;
      listVersion++;
      RecordingHubClient.class.notifyAll();
    }
  }

  /** Whether a transmission is waiting for shutdown to begin. */
  public static boolean isTransmitInFlight() {
    synchronized (RecordingHubClient.class) {
      return transmitInFlight;
    }
  }

  /** Reports that the native round of sends around the blocked transmission has ended. */
  public static void endTransmissionRound() {
    synchronized (RecordingHubClient.class) {
      roundEnded = true;
      RecordingHubClient.class.notifyAll();
    }
  }

  // Waits on the class until the condition holds or `millis` pass; whether it holds. The caller
  // holds the class's monitor.
  private static boolean awaitOnClass(java.util.function.BooleanSupplier condition, long millis)
      throws InterruptedException {
    long deadline = System.nanoTime() + millis * 1000000;
    while (!condition.getAsBoolean()) {
      long left = (deadline - System.nanoTime()) / 1000000;
      if (left <= 0) {
        return false;
      }
      RecordingHubClient.class.wait(left);
    }
    return true;
  }

  /** How often a format or a list of a result was read. */
  public static volatile int contentReads;

  /** A list result that counts the reads of its contents. */
  static final class CountingResult extends ListActiveBreakpointsResult {
    CountingResult(boolean isTimeout, String format, byte[][] activeBreakpoints) {
      super(isTimeout, format, activeBreakpoints);
    }

    @Override
    public String getFormat() {
      contentReads++;
      return super.getFormat();
    }

    @Override
    public byte[][] getActiveBreakpoints() {
      contentReads++;
      return super.getActiveBreakpoints();
    }
  }

  private int seenVersion = -1;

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
    if (versioned) {
      synchronized (RecordingHubClient.class) {
        int seen = seenVersion;
        if (!awaitOnClass(() -> listVersion != seen, LONG_POLL_MILLIS)) {
          return new CountingResult(true, null, null);
        }
        seenVersion = listVersion;
        return new CountingResult(false, listFormat, listElements);
      }
    }
    return new CountingResult(listTimeout, listFormat, listElements);
  }

  @Override
  public void transmitBreakpointUpdate(String format, String breakpointId, byte[] breakpoint)
      throws InterruptedException {
    if (!blockingShutdown) {
      transmit(format, breakpointId, breakpoint);
      return;
    }
    synchronized (RecordingHubClient.class) {
      transmitInFlight = true;
      RecordingHubClient.class.notifyAll();
      if (!awaitOnClass(() -> shutdownStarted, STALL_MILLIS)) {
        calls.add("transmission never released");
      }
    }
    try {
      transmit(format, breakpointId, breakpoint);
    } finally {
      synchronized (RecordingHubClient.class) {
        transmitInFlight = false;
        RecordingHubClient.class.notifyAll();
      }
    }
  }

  private void transmit(String format, String breakpointId, byte[] breakpoint) {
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
    if (blockingShutdown) {
      synchronized (RecordingHubClient.class) {
        shutdownStarted = true;
        RecordingHubClient.class.notifyAll();
        boolean done;
        try {
          done = awaitOnClass(
              () -> !transmitInFlight && (roundEnded || !shutdownAwaitsRoundEnd), STALL_MILLIS);
        } catch (InterruptedException e) {
          done = false;
        }
        if (!done) {
          calls.add("shutdown stalled");
        }
      }
    }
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
