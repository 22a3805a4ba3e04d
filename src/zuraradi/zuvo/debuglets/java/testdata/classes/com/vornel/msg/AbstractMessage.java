package com.vornel.msg;

// Stands for the wire-format messages' base class, under its name: the debugger's built-in rules
// name it.
public abstract class AbstractMessage {
  @Override
  public String toString() {
    return "message";
  }
}
