package com.vornel.zuvotest;

import java.util.ArrayList;
import java.util.List;
import java.util.logging.Handler;
import java.util.logging.LogRecord;

/** Keeps the records published to it, one line each: level|source class|source method|message. */
public final class RecordingLogHandler extends Handler {
  private final List<String> records = new ArrayList<>();

  @Override
  public synchronized void publish(LogRecord record) {
    records.add(record.getLevel() + "|" + record.getSourceClassName() + "|"
        + record.getSourceMethodName() + "|" + record.getMessage());
  }

  @Override
  public void flush() {}

  @Override
  public void close() {}

  /** The records so far, one a line, and forgets them. */
  public synchronized String take() {
    String text = String.join("\n", records);
    records.clear();
    return text;
  }
}
