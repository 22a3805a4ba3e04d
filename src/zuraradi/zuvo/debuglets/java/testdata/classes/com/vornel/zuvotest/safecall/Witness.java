package com.vornel.zuvotest.safecall;

// Counts the static initialisers of Lazy and Unloaded that ran.
public class Witness {
  public static int initialised;
}
