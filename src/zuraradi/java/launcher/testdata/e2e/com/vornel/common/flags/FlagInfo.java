package com.vornel.common.flags;

import java.util.List;

/** One Java flag and the names it answers to. */
public final class FlagInfo {
  private final List<String> names;

  FlagInfo(List<String> names) {
    this.names = names;
  }

  public List<String> names() {
    return names;
  }
}
