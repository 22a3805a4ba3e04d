package com.vornel.zuraradi.zuvo.debuglets.java;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.ClosedWatchServiceException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * The hub client of the agent: a hub kept in a local directory, named by the system property
 * {@code com.vornel.zuvo.hub.dir}. Without that property the debugger is not enabled.
 *
 * <p>The directory holds three subdirectories, made when missing:
 *
 * <ul>
 *   <li>{@code active}: one file per active breakpoint, named {@code <anything>.v2proto} and
 *       holding the serialized breakpoint; the list is these files in name order. Files whose name
 *       begins with a dot are ignored, so that a writer can write one under a dotted name and
 *       rename it into place.
 *   <li>{@code updates}: the latest update of each breakpoint, in the file {@code <id>.<format>};
 *   <li>{@code canary}: the file {@code <id>} of each canary breakpoint, holding "registered" or
 *       "approved".
 * </ul>
 *
 * Breakpoint ids and formats are written into file names with every byte other than a letter, a
 * digit, '-' and '_' as %XX, so that no id names a file elsewhere. Files are written under a dotted
 * name and renamed into place.
 *
 * <p>The hub and its subdirectories must belong to the process's user and must not be writable by
 * its group or by others (as a private key is kept): anyone else could plant breakpoints, whose
 * conditions and expressions run code in the application. A hub that fails this is refused: {@link
 * #isEnabled} answers false and every exchange throws. For the same reason a breakpoint file must
 * be a regular file (not a symbolic link) that belongs to the process's user or to root and is not
 * writable by its group or by others; one that is not, or that cannot be read, is left out of the
 * list, and logged once while it stays so. The agent's native reads it and makes these checks on
 * the opened file.
 *
 * <p>A list call answers at once when the list differs from the one it answered last (the first
 * call always answers); otherwise it waits for a change for at most {@link #LIST_WAIT_MILLIS} and
 * then answers a timeout. {@link #shutdown} ends a waiting call at once, and later calls answer a
 * timeout without waiting. The wait is short because the agent's main thread runs its delayed work
 * (breakpoint expiry, canary approval) only between two calls. While it waits the call sleeps until
 * the kernel reports a change in {@code active} (a file made, renamed, written, removed or given
 * another owner or mode), so that an idle program does not read the hub over and over; where no
 * such watch can be set up, it reads the directory again every {@link #SCAN_PERIOD_MILLIS}.
 */
public final class CravelHubClientV2 implements HubClient {
  public static final String HUB_DIRECTORY_PROPERTY = "com.vornel.zuvo.hub.dir";
  public static final long LIST_WAIT_MILLIS = 1000;

  static final String FORMAT = "v2proto";
  static final String ACTIVE = "active";
  static final String UPDATES = "updates";
  static final String CANARY = "canary";
  /** How often a waiting list call looks at the directory again when it cannot watch it. */
  static final long SCAN_PERIOD_MILLIS = 50;

  private static final String[] SUBDIRECTORIES = {ACTIVE, UPDATES, CANARY};

  private final Path directory; // null without the property

  private final Object lock = new Object();
  // Set under lock; read without it by a call that waits for the watch.
  private volatile boolean shutdown;
  // The watch of the active directory, made by the first call that waits; closed by shutdown,
  // which so ends a call waiting for it. Written under lock.
  private volatile WatchService watcher;
  private WatchKey watchKey; // guarded by lock; the active directory's, while valid
  private List<byte[]> lastList; // guarded by lock; the list answered last, null before any
  // Guarded by lock: the refusals of breakpoint files logged, kept while the files stay refused.
  private final Set<String> loggedRefusals = new HashSet<>();

  /** A breakpoint file that is not safe to use; the message says why. */
  static final class RefusedFileException extends IOException {
    private static final long serialVersionUID = 1L;

    RefusedFileException(String reason) {
      super(reason);
    }
  }

  /**
   * The bytes of the breakpoint file at {@code path}, or null when there is no such file. Throws
   * RefusedFileException for a file that is a symbolic link or not a regular file, that belongs to
   * another user than the process's or root, or that its group or others may write.
   */
  private static native byte[] readBreakpointFile(String path) throws IOException;

  /**
   * Marks the descriptors of {@code watch} close-on-exec, which the JDK opens without it: a process
   * the program starts through its own native code would inherit them otherwise.
   */
  private static native void keepFromChildren(WatchService watch);

  /**
   * Writes {@code contents} into a new file of mode 0600 in {@code directory}, named with a leading
   * dot and ".tmp" at the end, and returns that name; a failure leaves no file.
   */
  private static native String writeTemporaryFile(String directory, byte[] contents)
      throws IOException;

  public CravelHubClientV2() {
    String name = System.getProperty(HUB_DIRECTORY_PROPERTY);
    directory = name == null || name.isEmpty() ? null : Paths.get(name).toAbsolutePath();
  }

  @Override
  public boolean isEnabled() {
    if (directory == null) {
      logSevere("No hub directory: the system property " + HUB_DIRECTORY_PROPERTY
          + " is not set, so the debugger stays disabled");
      return false;
    }
    String problem = checkHub();
    if (problem != null) {
      logSevere(problem);
      return false;
    }
    return true;
  }

  @Override
  public boolean registerDebuggee(Map<String, String> labels) {
    requireHub();
    return true;
  }

  @Override
  public ListActiveBreakpointsResult listActiveBreakpoints()
      throws IOException, InterruptedException {
    requireHub();
    long deadline = System.nanoTime() + LIST_WAIT_MILLIS * 1000000;
    while (true) {
      WatchService watch;
      long leftMillis;
      synchronized (lock) {
        if (shutdown) {
          break;
        }
        watch = watchActive();
        if (watch != null) {
          drain(watch); // what the scan below reads needs no wake-up of its own
        }
        List<String> names = new ArrayList<>();
        List<byte[]> list = readActive(names);
        if (lastList == null || !sameList(list, lastList)) {
          lastList = list;
          return new ListActiveBreakpointsResult(false, FORMAT, list.toArray(new byte[0][]),
              names.toArray(new String[0]));
        }
        leftMillis = (deadline - System.nanoTime()) / 1000000;
        if (leftMillis <= 0) {
          break;
        }
        if (watch == null) {
          lock.wait(Math.min(leftMillis, SCAN_PERIOD_MILLIS));
          continue;
        }
      }
      // Outside the lock, so that shutdown can close the watch and so end this wait.
      try {
        WatchKey key = watch.poll(leftMillis, TimeUnit.MILLISECONDS);
        if (key != null) {
          key.pollEvents();
          key.reset();
        }
      } catch (ClosedWatchServiceException e) {
        // shut down; the loop sees it
      }
    }
    return new ListActiveBreakpointsResult(true, null, null);
  }

  // The watch of the active directory, set up when there is none or the directory was replaced;
  // null when the kernel refuses one (no inotify instance left for the user, a file system
  // without change events), and then the caller scans instead.
  private WatchService watchActive() {
    try {
      if (watcher == null) {
        WatchService made = directory.getFileSystem().newWatchService();
        keepFromChildren(made);
        watcher = made;
      }
      if (watchKey == null || !watchKey.isValid()) {
        watchKey = directory.resolve(ACTIVE).register(watcher,
            StandardWatchEventKinds.ENTRY_CREATE, StandardWatchEventKinds.ENTRY_DELETE,
            StandardWatchEventKinds.ENTRY_MODIFY);
      }
      return watcher;
    } catch (IOException | UnsupportedOperationException
        | ClosedWatchServiceException e) {
      watchKey = null;
      return null;
    }
  }

  private static void drain(WatchService watch) {
    WatchKey key;
    while ((key = watch.poll()) != null) {
      key.pollEvents();
      key.reset();
    }
  }

  @Override
  public void transmitBreakpointUpdate(String format, String breakpointId, byte[] breakpoint)
      throws IOException {
    requireHub();
    writeFile(directory.resolve(UPDATES), fileName(breakpointId) + "." + fileName(format),
        breakpoint);
  }

  @Override
  public void registerBreakpointCanary(String breakpointId) throws IOException {
    writeCanary(breakpointId, "registered\n");
  }

  @Override
  public void approveBreakpointCanary(String breakpointId) throws IOException {
    writeCanary(breakpointId, "approved\n");
  }

  @Override
  public void shutdown() {
    synchronized (lock) {
      shutdown = true;
      lock.notifyAll();
    }
    // Not under the lock: a call waits for the watch without it, and closing ends that wait.
    WatchService watch = watcher;
    if (watch != null) {
      try {
        watch.close();
      } catch (IOException e) {
        // nothing is waiting on a watch that cannot be closed any more
      }
    }
  }

  private void writeCanary(String breakpointId, String state) throws IOException {
    requireHub();
    writeFile(directory.resolve(CANARY), fileName(breakpointId),
        state.getBytes(StandardCharsets.UTF_8));
  }

  private void requireHub() {
    if (directory == null) {
      throw new IllegalStateException("No hub directory: " + HUB_DIRECTORY_PROPERTY + " is not set");
    }
    String problem = checkHub();
    if (problem != null) {
      throw new IllegalStateException(problem);
    }
  }

  // Null when the hub and its subdirectories are usable, making the missing subdirectories;
  // otherwise why they are not.
  private String checkHub() {
    try {
      String problem = checkDirectory(directory);
      if (problem != null) {
        return problem;
      }
      for (String name : SUBDIRECTORIES) {
        Path subdirectory = directory.resolve(name);
        if (!Files.exists(subdirectory, LinkOption.NOFOLLOW_LINKS)) {
          try {
            Files.createDirectory(subdirectory,
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
          } catch (java.nio.file.FileAlreadyExistsException e) {
            // made by another client meanwhile; checked below
          }
        }
        problem = checkDirectory(subdirectory);
        if (problem != null) {
          return problem;
        }
      }
      return null;
    } catch (IOException | UnsupportedOperationException e) {
      return "Hub directory " + directory + " is not usable: " + e;
    }
  }

  private static String checkDirectory(Path path) throws IOException {
    if (!Files.exists(path, LinkOption.NOFOLLOW_LINKS)) {
      return "Hub directory " + path + " does not exist";
    }
    if (!Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS)) {
      return "Hub directory " + path + " is not a directory";
    }
    int owner = (Integer) Files.getAttribute(path, "unix:uid", LinkOption.NOFOLLOW_LINKS);
    if (owner != processUid()) {
      return "Hub directory " + path + " refused: it belongs to user " + owner
          + ", not to this process's user";
    }
    Set<PosixFilePermission> permissions =
        Files.getPosixFilePermissions(path, LinkOption.NOFOLLOW_LINKS);
    if (permissions.contains(PosixFilePermission.GROUP_WRITE)
        || permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
      return "Hub directory " + path + " refused: it is writable by its group or by others, who"
          + " could plant breakpoints that run code in the application; only its owner may write"
          + " it (chmod go-w)";
    }
    return null;
  }

  // The process's effective user: the owner of its /proc directory.
  private static int processUid() throws IOException {
    return (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
  }

  // The contents of the active breakpoint files, in name order; their paths go to `names`.
  private List<byte[]> readActive(List<String> names) throws IOException {
    List<Path> files = new ArrayList<>();
    try (DirectoryStream<Path> entries =
        Files.newDirectoryStream(directory.resolve(ACTIVE), "*." + FORMAT)) {
      for (Path entry : entries) {
        if (!entry.getFileName().toString().startsWith(".")) {
          files.add(entry);
        }
      }
    }
    Collections.sort(files);
    List<byte[]> contents = new ArrayList<>(files.size());
    Set<String> refusals = new HashSet<>();
    for (Path file : files) {
      byte[] breakpoint;
      try {
        breakpoint = readBreakpointFile(file.toString());
      } catch (RefusedFileException e) {
        leaveOut("Breakpoint file " + file + " refused: " + e.getMessage(), refusals);
        continue;
      } catch (IOException e) {
        // A file that cannot be read (another user's of mode 600, a socket) is left out as a
        // refused one is: it would otherwise fail every list, and the hub's other breakpoints
        // with it.
        String reason = e.getMessage() == null ? e.toString() : e.getMessage();
        String prefix = file + ": ";
        if (reason.startsWith(prefix)) {
          reason = reason.substring(prefix.length());
        }
        leaveOut("Breakpoint file " + file + " could not be read: " + reason, refusals);
        continue;
      }
      if (breakpoint != null) { // null: removed since the listing, no longer active
        contents.add(breakpoint);
        names.add(file.toString());
      }
    }
    // A file refused again after it was mended is logged again.
    loggedRefusals.retainAll(refusals);
    return contents;
  }

  // Notes a breakpoint file left out of the list; `message` is logged when it is new.
  private void leaveOut(String message, Set<String> refusals) {
    refusals.add(message);
    if (loggedRefusals.add(message)) {
      logSevere(message);
    }
  }

  private static boolean sameList(List<byte[]> a, List<byte[]> b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (int i = 0; i < a.size(); i++) {
      if (!Arrays.equals(a.get(i), b.get(i))) {
        return false;
      }
    }
    return true;
  }

  // Writes under a dotted name, then renames into place, so that readers never see part of it.
  // The native writes it: the JDK's temporary files and file channels would open descriptors that
  // stay open for the rest of the run.
  private static void writeFile(Path directory, String name, byte[] contents) throws IOException {
    Path temporary = directory.resolve(writeTemporaryFile(directory.toString(), contents));
    try {
      Files.move(temporary, directory.resolve(name), StandardCopyOption.REPLACE_EXISTING,
          StandardCopyOption.ATOMIC_MOVE);
    } finally {
      Files.deleteIfExists(temporary);
    }
  }

  // `text` as one file name component: letters, digits, '-' and '_' as they are, every other byte
  // of its UTF-8 form as %XX.
  static String fileName(String text) {
    if (text == null || text.isEmpty()) {
      throw new IllegalArgumentException("An empty name names no file");
    }
    StringBuilder name = new StringBuilder();
    for (byte b : text.getBytes(StandardCharsets.UTF_8)) {
      char c = (char) (b & 0xff);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
          || c == '_') {
        name.append(c);
      } else {
        name.append(String.format("%%%02X", b & 0xff));
      }
    }
    return name.toString();
  }

  private static void logSevere(String message) {
    try {
      AgentLogger.severe(message);
    } catch (LinkageError e) {
      // The agent's natives are not in this process.
      System.err.println(message);
    }
  }
}
