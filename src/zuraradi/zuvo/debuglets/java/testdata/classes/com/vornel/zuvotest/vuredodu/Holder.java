package com.vornel.zuvotest.vuredodu;

// Fields that hand-made bytecode stores into: one of a class of its own and a boolean.
public class Holder {
  public String name;
  public boolean flag;
}
