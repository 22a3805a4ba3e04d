package com.vornel.launchertest;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.ObjectInputStream;
import java.security.Key;
import java.security.KeyStore;
import javax.crypto.SecretKey;

/**
 * Stores a key of a class of its own in a JCEKS key store, loads the store again and reads the
 * key back: prints whether the key's class was deserialized or the key refused.
 */
public final class SealedKey {
  private SealedKey() {}

  /** A secret key outside the classes a JCEKS key store is meant to hold. */
  static final class OutsideKey implements SecretKey {
    private static final long serialVersionUID = 1L;

    @Override
    public String getAlgorithm() {
      return "AES";
    }

    @Override
    public String getFormat() {
      return "RAW";
    }

    @Override
    public byte[] getEncoded() {
      return new byte[16];
    }

    private void readObject(ObjectInputStream in) throws IOException, ClassNotFoundException {
      in.defaultReadObject();
      System.out.println("deserialized " + getClass().getName());
    }
  }

  public static void main(String[] args) throws Exception {
    char[] password = "changeit".toCharArray();
    KeyStore made = KeyStore.getInstance("JCEKS");
    made.load(null, null);
    made.setKeyEntry("outside", new OutsideKey(), password, null);
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    made.store(bytes, password);

    KeyStore loaded = KeyStore.getInstance("JCEKS");
    loaded.load(new ByteArrayInputStream(bytes.toByteArray()), password);
    try {
      Key key = loaded.getKey("outside", password);
      System.out.println("read a key of class " + key.getClass().getName());
    } catch (java.security.UnrecoverableKeyException e) {
      System.out.println("refused: " + e.getMessage());
    }
  }
}
