package com.vornel.zuraradi.zuvo.debuglets.java;

/** A message for the user: a format with $0, $1 ... standing for the parameters in order. */
public final class FormatMessage {
  private final String format;
  private final String[] parameters;

  public FormatMessage(String format, String... parameters) {
    this.format = format;
    this.parameters = parameters;
  }

  public String getFormat() {
    return format;
  }

  public String[] getParameters() {
    return parameters;
  }

  @Override
  public String toString() {
    String text = format;
    for (int i = parameters.length - 1; i >= 0; i--) {
      text = text.replace("$" + i, parameters[i]);
    }
    return text;
  }
}
