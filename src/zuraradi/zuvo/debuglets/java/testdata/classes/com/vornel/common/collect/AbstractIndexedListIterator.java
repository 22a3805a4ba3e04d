package com.vornel.common.collect;

// Stands for the collections library's base of indexed iterators, under its name: the debugger's
// built-in rules name it.
public abstract class AbstractIndexedListIterator<E> implements java.util.Iterator<E> {
  private final int size;
  private int position;

  protected AbstractIndexedListIterator(int size) {
    this.size = size;
  }

  protected abstract E get(int index);

  @Override
  public final boolean hasNext() {
    return position < size;
  }

  @Override
  public final E next() {
    if (!hasNext()) throw new java.util.NoSuchElementException();
    return get(position++);
  }
}
