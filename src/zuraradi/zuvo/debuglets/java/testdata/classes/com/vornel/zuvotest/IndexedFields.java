package com.vornel.zuvotest;

/** Fields that the class indexer's references look up. */
public final class IndexedFields {
  public static int counter;
  public int x;
  public String name;
}
