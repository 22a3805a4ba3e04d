package com.vornel.agenttest;

import java.io.ByteArrayOutputStream;

/** A byte array stream that counts the calls of write(byte[]). */
public final class CountingOutputStream extends ByteArrayOutputStream {
  public int arrayWrites;

  @Override
  public void write(byte[] bytes) {
    arrayWrites++;
    write(bytes, 0, bytes.length);
  }
}
