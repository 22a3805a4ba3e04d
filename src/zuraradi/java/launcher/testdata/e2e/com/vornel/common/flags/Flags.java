package com.vornel.common.flags;

import java.util.Collection;
import java.util.List;

/** The Java flags library as far as the launcher asks it: one flag, known as "input" or "in". */
public final class Flags {
  private Flags() {}

  public static Collection<FlagInfo> allFlags() {
    return List.of(new FlagInfo(List.of("input", "in")));
  }
}
