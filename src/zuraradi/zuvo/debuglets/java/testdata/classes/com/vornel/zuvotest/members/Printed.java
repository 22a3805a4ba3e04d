package com.vornel.zuvotest.members;

import java.math.BigInteger;
import java.util.AbstractMap;
import java.util.HashMap;
import java.util.Iterator;
import java.util.Map;
import java.util.NoSuchElementException;
import java.util.Set;

/** Objects that the object evaluator tests expand. */
public final class Printed {
  private Printed() {}

  /** Both a Map and an Iterable. */
  public static class MapAndIterable extends HashMap<String, Integer> implements Iterable<String> {
    private static final long serialVersionUID = 1L;

    @Override
    public Iterator<String> iterator() {
      return keySet().iterator();
    }
  }

  /** Both an Iterable and a map entry. */
  public static class IterableEntry implements Iterable<Object>, Map.Entry<Object, Object> {
    @Override
    public Iterator<Object> iterator() {
      return java.util.Collections.emptyIterator();
    }

    @Override
    public Object getKey() {
      return "k";
    }

    @Override
    public Object getValue() {
      return "v";
    }

    @Override
    public Object setValue(Object value) {
      throw new UnsupportedOperationException();
    }
  }

  public static class BigSubclass extends BigInteger {
    private static final long serialVersionUID = 1L;

    public BigSubclass(String value) {
      super(value);
    }
  }

  /** Two fields holding one string, declared as Object and as String. */
  public static class Declared {
    Object declaredObject = "text";
    String declaredString = "text";
    int[] numbers = {1, 2};
  }

  /** A map whose entry set is null. */
  public static class NullEntrySetMap extends AbstractMap<Object, Object> {
    int size = 3;

    @Override
    public Set<Map.Entry<Object, Object>> entrySet() {
      return null;
    }
  }

  /** A map whose entrySet throws. */
  public static class ThrowingEntrySetMap extends AbstractMap<Object, Object> {
    int size = 4;

    @Override
    public Set<Map.Entry<Object, Object>> entrySet() {
      throw new IllegalStateException("no entries");
    }
  }

  /** Two items, then hasNext throws. */
  public static class FailingIterable implements Iterable<Object> {
    @Override
    public Iterator<Object> iterator() {
      return new Iterator<Object>() {
        private int served;

        @Override
        public boolean hasNext() {
          if (served == 2) {
            throw new IllegalStateException("broken");
          }
          return true;
        }

        @Override
        public Object next() {
          if (served == 2) {
            throw new NoSuchElementException();
          }
          return Integer.valueOf(++served);
        }
      };
    }
  }

  /** An iterable whose iterator takes a hundred loop rounds to make. */
  public static class SlowIterable implements Iterable<Object> {
    @Override
    public Iterator<Object> iterator() {
      int sum = 0;
      for (int i = 0; i < 100; i++) {
        sum += i;
      }
      return sum > 0 ? java.util.Collections.emptyIterator() : null;
    }
  }

  /** An iterable whose iterator is null. */
  public static class NullIterable implements Iterable<Object> {
    @Override
    public Iterator<Object> iterator() {
      return null;
    }
  }
}
