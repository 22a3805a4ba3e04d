package com.vornel.zuvotest;

import com.vornel.zuraradi.zuvo.debuglets.java.HubClient;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

/** Acts on a Java thread of its own after a pause, while the test's thread waits in a call. */
public final class LaterAction {
  private LaterAction() {}

  /** Writes `contents` to `path` (under a dotted name first, then renamed) after `millis`. */
  public static Thread writeFile(String path, byte[] contents, long millis) {
    return start(millis, () -> {
      Path target = Paths.get(path);
      Path temporary = target.resolveSibling("." + target.getFileName());
      Files.write(temporary, contents);
      Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE);
    });
  }

  /** Shuts `client` down after `millis`. */
  public static Thread shutdown(HubClient client, long millis) {
    return start(millis, client::shutdown);
  }

  private interface Action {
    void run() throws Exception;
  }

  private static Thread start(long millis, Action action) {
    Thread thread = new Thread(() -> {
      try {
        Thread.sleep(millis);
        action.run();
      } catch (Exception e) {
        throw new IllegalStateException(e);
      }
    });
    thread.start();
    return thread;
  }
}
