package com.vornel.common.collect;

// Stands for the collections library's immutable list, under its name: the debugger's built-in
// rules name it.
public class RegularImmutableList<E> {
  private final Object[] elements;

  public RegularImmutableList(Object[] elements) {
    this.elements = elements.clone();
  }

  public int size() {
    return elements.length;
  }

  @SuppressWarnings("unchecked")
  public E get(int index) {
    return (E) elements[index];
  }

  public java.util.Iterator<E> iterator() {
    return new Itr();
  }

  private class Itr extends AbstractIndexedListIterator<E> {
    Itr() {
      super(elements.length);
    }

    @Override
    protected E get(int index) {
      return RegularImmutableList.this.get(index);
    }
  }
}
