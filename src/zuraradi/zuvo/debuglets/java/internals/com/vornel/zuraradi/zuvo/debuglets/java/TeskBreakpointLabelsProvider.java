package com.vornel.zuraradi.zuvo.debuglets.java;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Labels of a breakpoint hit in a cluster task: every environment variable whose name begins with
 * {@code TESK_} and whose value is not empty, as the label of the variable's name lowercased
 * without that prefix ({@code TESK_TASK_HANDLE} gives {@code task_handle}), in the order of the
 * labels' keys. The labels are read once, when the provider is made: the process's environment is
 * fixed at JVM start, so one provider serves every hit.
 */
public final class TeskBreakpointLabelsProvider implements BreakpointLabelsProvider {
  static final String PREFIX = "TESK_";

  private final String[] labels;

  public TeskBreakpointLabelsProvider() {
    this(System.getenv());
  }

  TeskBreakpointLabelsProvider(Map<String, String> environment) {
    this.labels = labelsOf(environment);
  }

  @Override
  public String[] format() {
    return labels.clone();
  }

  private static String[] labelsOf(Map<String, String> environment) {
    TreeMap<String, String> labels = new TreeMap<>();
    for (Map.Entry<String, String> variable : environment.entrySet()) {
      String name = variable.getKey();
      String value = variable.getValue();
      if (name.length() > PREFIX.length()
          && name.startsWith(PREFIX)
          && value != null
          && !value.isEmpty()) {
        labels.put(name.substring(PREFIX.length()).toLowerCase(java.util.Locale.ROOT), value);
      }
    }
    List<String> pairs = new ArrayList<>(labels.size() * 2);
    for (Map.Entry<String, String> label : labels.entrySet()) {
      pairs.add(label.getKey());
      pairs.add(label.getValue());
    }
    return pairs.toArray(new String[0]);
  }
}
