package com.vornel.agenttest;

import java.util.concurrent.locks.ReentrantLock;

/** A thread parked in ReentrantLock.lock, for the tests of the contention profile's frame cut. */
public final class LockWaiter {
  private static final ReentrantLock lock = new ReentrantLock();

  static void waitForLock() {
    lock.lock();
    lock.unlock();
  }

  /** Takes the lock and returns a thread parked waiting for it. */
  public static Thread blockOne() throws InterruptedException {
    lock.lock();
    Thread waiter = new Thread(LockWaiter::waitForLock);
    waiter.start();
    while (!lock.hasQueuedThread(waiter) || waiter.getState() != Thread.State.WAITING) {
      Thread.sleep(1);
    }
    return waiter;
  }

  /** Lets the waiter through and waits for its end. */
  public static void release(Thread waiter) throws InterruptedException {
    lock.unlock();
    waiter.join();
  }

  private LockWaiter() {}
}
