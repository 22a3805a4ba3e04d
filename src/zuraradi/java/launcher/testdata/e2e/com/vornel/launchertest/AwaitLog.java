package com.vornel.launchertest;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Runs until a log file of its own run (in $VORNEL_LOG_DIR) holds the text of its first argument,
 * a minute at most, and says whether it appeared: for tests of what the launcher does beside the
 * program, which a program that ends at once can outrun.
 */
public final class AwaitLog {
  private AwaitLog() {}

  public static void main(String[] args) throws Exception {
    Path dir = Paths.get(System.getenv("VORNEL_LOG_DIR"));
    long deadline = System.nanoTime() + 60_000_000_000L;
    while (!logged(dir, args[0])) {
      if (System.nanoTime() > deadline) {
        System.out.println("not logged: " + args[0]);
        return;
      }
      Thread.sleep(20);
    }
    System.out.println("logged: " + args[0]);
  }

  private static boolean logged(Path dir, String text) throws IOException {
    List<Path> files;
    try (Stream<Path> listing = Files.list(dir)) {
      files = listing.collect(Collectors.toList());
    }
    for (Path file : files) {
      if (Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)
          && new String(Files.readAllBytes(file), StandardCharsets.UTF_8).contains(text)) {
        return true;
      }
    }
    return false;
  }
}
