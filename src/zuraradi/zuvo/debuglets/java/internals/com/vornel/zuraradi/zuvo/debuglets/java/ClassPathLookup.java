package com.vornel.zuraradi.zuvo.debuglets.java;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.MalformedURLException;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.security.CodeSource;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.Manifest;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipException;
import java.util.zip.ZipFile;

/**
 * The application's class path as the debugger sees it: the entries of the JVM's class path (when
 * asked for) and the extra entries given, each a directory or an archive; an entry "dir/*" stands
 * for the archives in dir. An archive whose manifest has a Class-Path brings the entries it names
 * (relative to the archive, theirs in turn), as it does for the JVM's class loader. This class
 * reads the class files of those entries itself, so classes that the JVM has not loaded yet
 * resolve too. The index of the class files is built on first use and kept: the class path does
 * not change under a running application. The entry that is the file the process runs (a packed
 * program's own archive) is read through /proc/self/exe, as the JVM reads the archive it opened at
 * start: a new version renamed over its path, or the path removed, changes neither.
 *
 * <p>A source path names a class's source file through the class's package directory and its
 * SourceFile attribute (com/example/Foo.java); a breakpoint's path matches it when one of the two
 * ends with the other at a '/' (src/main/java/com/example/Foo.java and example/Foo.java both
 * match). Thread-safe.
 */
public final class ClassPathLookup {
  private static final String CLASS_SUFFIX = ".class";

  // The file the process runs, also once its path names another file or none.
  private static final Path RUNNING_PROGRAM = Paths.get("/proc/self/exe");

  private final List<Path> entries;

  private final Path runningProgram; // the entry that is the file the process runs, or null

  // The last lookup's runningProgram, for readClassFile.
  private static volatile Path lastRunningProgram;

  private Index index; // built on first use, guarded by this

  public ClassPathLookup(boolean useJvmClassPath, String[] extraClassPath) {
    LinkedHashSet<Path> found = new LinkedHashSet<>();
    if (useJvmClassPath) {
      addEntries(System.getProperty("java.class.path", "").split(File.pathSeparator), found,
          false);
    }
    if (extraClassPath != null) {
      addEntries(extraClassPath, found, true);
    }
    entries = new ArrayList<>(found);
    runningProgram = findRunningProgram(entries);
    lastRunningProgram = runningProgram;
  }

  /** Where the breakpoint at `line` of the source file `sourcePath` is set. */
  public ResolvedSourceLocation resolveSourceLocation(String sourcePath, int line)
      throws IOException {
    String path = normalizeSourcePath(sourcePath);
    if (path.isEmpty()) {
      return failure("The breakpoint has no source file");
    }
    if (line < 1) {
      return failure("Invalid line number $0", String.valueOf(line));
    }
    Map<String, List<ClassFileSummary>> bySource = index().classesBySource;
    List<String> matches = new ArrayList<>();
    for (String source : bySource.keySet()) {
      if (source.equals(path)) {
        matches.clear();
        matches.add(source);
        break;
      }
      if (path.endsWith("/" + source) || source.endsWith("/" + path)) {
        matches.add(source);
      }
    }
    if (matches.isEmpty()) {
      return failure("No class of the application was compiled from $0", sourcePath);
    }
    if (matches.size() > 1) {
      return failure("The source path $0 matches several files: $1", sourcePath,
          String.join(", ", matches));
    }
    // The first line at or after the requested one that has code in a method of the file (a
    // comment, a blank line, an annotation or a method's declaration moves down to it), and there
    // the innermost method with code (the one of fewest lines: a lambda's body within its method),
    // passing over methods that only lead to the line's code: a constructor or class initialiser
    // (its class's set-up, which runs once, before any breakpoint) and a Clojure function's
    // invoke and doInvoke (they hand their arguments to invokeStatic, the function's body, which
    // the function's callers in its own namespace call directly). Clojure gives such a class's
    // methods the line of the function's definition.
    List<ClassFileSummary> classes = bySource.get(matches.get(0));
    int adjusted = -1;
    for (ClassFileSummary summary : classes) {
      for (ClassFileSummary.Method method : summary.methods) {
        int next = method.hasCodeAt(line) ? line : method.nextLineWithCode(line);
        if (next > 0 && (adjusted < 0 || next < adjusted)) {
          adjusted = next;
        }
      }
    }
    if (adjusted < 0) {
      return failure("No code at line $0 of $1", String.valueOf(line), sourcePath);
    }
    ClassFileSummary bestClass = null;
    ClassFileSummary.Method best = null;
    boolean bestLeads = false;
    for (ClassFileSummary summary : classes) {
      for (ClassFileSummary.Method method : summary.methods) {
        if (!method.hasCodeAt(adjusted)) {
          continue;
        }
        boolean leads = leadsToCode(summary, method, adjusted);
        if (best == null || (bestLeads && !leads)
            || (bestLeads == leads && span(method) < span(best))) {
          bestClass = summary;
          best = method;
          bestLeads = leads;
        }
      }
    }
    return new ResolvedSourceLocation("L" + bestClass.name + ";", best.name, best.descriptor,
        adjusted);
  }

  /**
   * The JNI signatures of the classes on the class path named `name`: a binary or canonical name
   * (com.example.Outer$Inner, com.example.Outer.Inner) or its end after a dot (Outer.Inner).
   */
  public String[] findClassesByName(String name) throws IOException {
    String wanted = name.replace('$', '.');
    TreeSet<String> signatures = new TreeSet<>();
    for (String internalName : index().classes.keySet()) {
      String dotted = internalName.replace('/', '.').replace('$', '.');
      if (dotted.equals(wanted) || dotted.endsWith("." + wanted)) {
        signatures.add("L" + internalName + ";");
      }
    }
    return signatures.toArray(new String[0]);
  }

  /**
   * A hex digest of `text` and of the class path's files (names, sizes and modification times):
   * it changes when the application's code does.
   */
  public String computeDebuggeeUniquifier(String text) throws IOException {
    MessageDigest digest;
    try {
      digest = MessageDigest.getInstance("SHA-1");
    } catch (NoSuchAlgorithmException e) {
      throw new IOException(e);
    }
    digest.update(text.getBytes(StandardCharsets.UTF_8));
    for (Path entry : entries) {
      update(digest, entry.toString());
      if (Files.isDirectory(entry)) {
        TreeMap<String, BasicFileAttributes> files = new TreeMap<>();
        try (Stream<Path> walk = Files.walk(entry)) {
          for (Path file : (Iterable<Path>) walk::iterator) {
            BasicFileAttributes attributes =
                Files.readAttributes(file, BasicFileAttributes.class);
            if (attributes.isRegularFile()) {
              files.put(entry.relativize(file).toString(), attributes);
            }
          }
        }
        for (Map.Entry<String, BasicFileAttributes> file : files.entrySet()) {
          update(digest, file.getKey());
          update(digest, file.getValue().size() + ":" + file.getValue().lastModifiedTime());
        }
      } else {
        BasicFileAttributes attributes =
            Files.readAttributes(source(entry), BasicFileAttributes.class);
        update(digest, attributes.size() + ":" + attributes.lastModifiedTime());
      }
    }
    StringBuilder hex = new StringBuilder();
    for (byte b : digest.digest()) {
      hex.append(String.format("%02x", b & 0xff));
    }
    return hex.toString();
  }

  /** The texts (UTF-8) of every resource of `resourcePath` on the class path, in path order. */
  public String[] readApplicationResource(String resourcePath) throws IOException {
    String name = resourcePath.startsWith("/") ? resourcePath.substring(1) : resourcePath;
    List<String> texts = new ArrayList<>();
    for (Path entry : entries) {
      if (Files.isDirectory(entry)) {
        Path file = entry.resolve(name).normalize();
        if (file.startsWith(entry) && Files.isRegularFile(file)) {
          texts.add(new String(Files.readAllBytes(file), StandardCharsets.UTF_8));
        }
      } else {
        try (ZipFile archive = new ZipFile(source(entry).toFile())) {
          ZipEntry resource = archive.getEntry(name);
          if (resource != null && !resource.isDirectory()) {
            try (InputStream in = archive.getInputStream(resource)) {
              texts.add(new String(in.readAllBytes(), StandardCharsets.UTF_8));
            }
          }
        } catch (ZipException e) {
          // not an archive: it holds no resources
        }
      }
    }
    return texts.toArray(new String[0]);
  }

  /**
   * The bytes of the class file that `cls` was loaded from. A class of the running program's own
   * archive is read from the file the process runs: reading it by its path, as a resource, would
   * read what the path names now.
   */
  public static byte[] readClassFile(Class<?> cls) throws IOException {
    if (cls.isArray() || cls.isPrimitive()) {
      throw new IOException(cls.getName() + " has no class file");
    }
    String resource = cls.getName().replace('.', '/') + CLASS_SUFFIX;
    Path program = lastRunningProgram;
    if (program != null && program.equals(codeSourceFile(cls))) {
      // As the class loader reads it: a multi-release archive's copy for this JVM's version.
      try (JarFile jar =
          new JarFile(RUNNING_PROGRAM.toFile(), false, ZipFile.OPEN_READ, Runtime.version())) {
        JarEntry entry = jar.getJarEntry(resource);
        if (entry != null) {
          try (InputStream stream = jar.getInputStream(entry)) {
            return stream.readAllBytes();
          }
        }
      }
    }
    InputStream in = cls.getResourceAsStream("/" + resource);
    if (in == null && cls.getClassLoader() != null) {
      in = cls.getClassLoader().getResourceAsStream(resource);
    }
    if (in == null) {
      throw new IOException("No class file for " + cls.getName());
    }
    try (InputStream stream = in) {
      return stream.readAllBytes();
    }
  }

  // The local file that `cls` was loaded from (the JVM names it by its canonical path), or null.
  private static Path codeSourceFile(Class<?> cls) {
    try {
      CodeSource source = cls.getProtectionDomain().getCodeSource();
      URL location = source == null ? null : source.getLocation();
      if (location == null || !"file".equalsIgnoreCase(location.getProtocol())) {
        return null;
      }
      return Paths.get(location.toURI()).normalize();
    } catch (URISyntaxException | IllegalArgumentException | SecurityException e) {
      return null;
    }
  }

  // The entry among `entries` that is the file the process runs, or null.
  private static Path findRunningProgram(List<Path> entries) {
    Object running;
    try {
      running = Files.readAttributes(RUNNING_PROGRAM, BasicFileAttributes.class).fileKey();
    } catch (IOException | SecurityException e) {
      return null;
    }
    if (running == null) {
      return null;
    }
    for (Path entry : entries) {
      try {
        BasicFileAttributes attributes = Files.readAttributes(entry, BasicFileAttributes.class);
        if (attributes.isRegularFile() && running.equals(attributes.fileKey())) {
          return entry;
        }
      } catch (IOException | SecurityException e) {
        // gone since: not the running file's path any more
      }
    }
    return null;
  }

  // Where the archive `entry` is read from: the running program's file for its entry.
  private Path source(Path entry) {
    return entry.equals(runningProgram) ? RUNNING_PROGRAM : entry;
  }

  private static ResolvedSourceLocation failure(String format, String... parameters) {
    return new ResolvedSourceLocation(new FormatMessage(format, parameters));
  }

  private static int span(ClassFileSummary.Method method) {
    return method.lastLine() - method.firstLine();
  }

  /** Whether `method` only leads to the code of `line` (see resolveSourceLocation). */
  private static boolean leadsToCode(ClassFileSummary summary, ClassFileSummary.Method method,
      int line) {
    if (method.name.equals("<init>") || method.name.equals("<clinit>")) {
      return true;
    }
    if (!method.name.equals("invoke") && !method.name.equals("doInvoke")) {
      return false;
    }
    for (ClassFileSummary.Method other : summary.methods) {
      if (other.name.equals("invokeStatic") && other.hasCodeAt(line)) {
        return true;
      }
    }
    return false;
  }

  private static void update(MessageDigest digest, String text) {
    digest.update(text.getBytes(StandardCharsets.UTF_8));
    digest.update((byte) 0);
  }

  // Forward slashes, without a leading "/" or "./".
  private static String normalizeSourcePath(String sourcePath) {
    String path = sourcePath == null ? "" : sourcePath.replace('\\', '/');
    while (path.startsWith("/") || path.startsWith("./")) {
      path = path.substring(path.startsWith("/") ? 1 : 2);
    }
    return path;
  }

  // Adds the entries `names`; with `named` (the entries someone named for the debugger), one that
  // names nothing is reported.
  private static void addEntries(String[] names, Set<Path> found, boolean named) {
    for (String name : names) {
      if (name == null || name.isEmpty()) {
        continue;
      }
      if (name.equals("*") || name.endsWith(File.separator + "*")) {
        Path directory = Paths.get(name.substring(0, name.length() - 1)).toAbsolutePath();
        List<Path> archives = new ArrayList<>();
        try (DirectoryStream<Path> files = Files.newDirectoryStream(directory)) {
          for (Path file : files) {
            String fileName = file.getFileName().toString().toLowerCase(java.util.Locale.ROOT);
            if ((fileName.endsWith(".jar") || fileName.endsWith(".zip"))
                && Files.isRegularFile(file)) {
              archives.add(file);
            }
          }
        } catch (IOException e) {
          if (named) {
            logWarning("Extra class path entry " + name + " names no readable directory");
          }
          continue; // no such directory: nothing to add
        }
        archives.sort(null);
        for (Path archive : archives) {
          addWithManifestClassPath(archive, found);
        }
        continue;
      }
      Path path = Paths.get(name).toAbsolutePath().normalize();
      if (Files.exists(path)) {
        if (!named) {
          // The JVM opens the files of its class path by their canonical names, links resolved:
          // the Class-Path of an archive reached through a link is relative to the link's target.
          try {
            path = path.toRealPath();
          } catch (IOException e) {
            // gone since: the path as given names nothing either
          }
        }
        addWithManifestClassPath(path, found);
      } else if (named) {
        logWarning("Extra class path entry " + name + " does not exist");
      }
    }
  }

  private static void logWarning(String message) {
    try {
      AgentLogger.warn(message);
    } catch (LinkageError e) {
      // The agent's natives are not in this process.
      System.err.println(message);
    }
  }

  // Adds `path` and, when it is an archive whose manifest has a Class-Path, the entries that names
  // right after it, theirs in turn: the JVM's class loader reads classes from those too.
  private static void addWithManifestClassPath(Path path, Set<Path> found) {
    if (!found.add(path) || !Files.isRegularFile(path)) {
      return;
    }
    String classPath;
    try (JarFile archive = new JarFile(path.toFile(), false)) {
      Manifest manifest = archive.getManifest();
      classPath = manifest == null
          ? null
          : manifest.getMainAttributes().getValue(Attributes.Name.CLASS_PATH);
    } catch (IOException | SecurityException e) {
      return; // not an archive, or an unreadable one: it names nothing
    }
    if (classPath == null) {
      return;
    }
    for (String reference : classPath.trim().split("\\s+")) {
      Path named = resolveClassPathReference(path, reference);
      if (named != null && Files.exists(named)) {
        addWithManifestClassPath(named, found);
      }
    }
  }

  // The file that the manifest Class-Path reference `reference` (a URL, usually relative) of
  // `archive` names, or null when it names no local file.
  private static Path resolveClassPathReference(Path archive, String reference) {
    if (reference.isEmpty()) {
      return null;
    }
    try {
      URL url = new URL(archive.toUri().toURL(), reference);
      if (!"file".equalsIgnoreCase(url.getProtocol())) {
        return null; // the JVM reads local files only
      }
      try {
        return Paths.get(url.toURI()).normalize();
      } catch (URISyntaxException e) {
        return Paths.get(url.getPath()).normalize(); // a name with characters left unescaped
      }
    } catch (MalformedURLException | IllegalArgumentException e) {
      return null;
    }
  }

  /** The class files of the class path. */
  private static final class Index {
    final Map<String, ClassFileSummary> classes; // by internal name, the first on the path wins
    final Map<String, List<ClassFileSummary>> classesBySource; // by package dir and source file

    Index(Map<String, ClassFileSummary> classes,
        Map<String, List<ClassFileSummary>> classesBySource) {
      this.classes = classes;
      this.classesBySource = classesBySource;
    }
  }

  private synchronized Index index() throws IOException {
    if (index == null) {
      Map<String, ClassFileSummary> byName = new LinkedHashMap<>();
      for (Path entry : entries) {
        if (Files.isDirectory(entry)) {
          indexDirectory(entry, byName);
        } else {
          try {
            indexArchive(source(entry), byName);
          } catch (ZipException e) {
            // not an archive: it holds no classes
          }
        }
      }
      Map<String, List<ClassFileSummary>> bySource = new TreeMap<>();
      for (ClassFileSummary summary : byName.values()) {
        if (summary.sourceFile == null) {
          continue;
        }
        int slash = summary.name.lastIndexOf('/');
        String source = slash < 0
            ? summary.sourceFile
            : summary.name.substring(0, slash + 1) + summary.sourceFile;
        bySource.computeIfAbsent(source, k -> new ArrayList<>()).add(summary);
      }
      index = new Index(byName, bySource);
    }
    return index;
  }

  private static void indexDirectory(Path directory, Map<String, ClassFileSummary> byName)
      throws IOException {
    List<Path> files = new ArrayList<>();
    try (Stream<Path> walk = Files.walk(directory)) {
      walk.filter(p -> p.toString().endsWith(CLASS_SUFFIX) && Files.isRegularFile(p))
          .forEach(files::add);
    }
    files.sort(null);
    for (Path file : files) {
      String relative = directory.relativize(file).toString().replace(File.separatorChar, '/');
      addClass(relative, Files.readAllBytes(file), byName);
    }
  }

  private static void indexArchive(Path archive, Map<String, ClassFileSummary> byName)
      throws IOException {
    // Opened for this JVM's version, a multi-release archive names each class by its base name
    // and reads the copy of the highest META-INF/versions/N/ that the JVM's class loader takes (N
    // up to the JVM's feature version); in any other archive those copies load as no class.
    try (JarFile jar = new JarFile(archive.toFile(), false, ZipFile.OPEN_READ, Runtime.version())) {
      Iterator<JarEntry> jarEntries = jar.versionedStream().iterator();
      while (jarEntries.hasNext()) {
        JarEntry jarEntry = jarEntries.next();
        if (jarEntry.isDirectory() || !jarEntry.getName().endsWith(CLASS_SUFFIX)) {
          continue;
        }
        try (InputStream in = jar.getInputStream(jarEntry)) {
          addClass(jarEntry.getName(), in.readAllBytes(), byName);
        }
      }
    }
  }

  // Adds the class file at `relativePath` unless an earlier entry had the class. Files that do not
  // parse, module descriptors and files under META-INF/ are left out (a multi-release archive's
  // versioned copy that the JVM takes comes under its class's own path).
  private static void addClass(
      String relativePath, byte[] bytes, Map<String, ClassFileSummary> byName) {
    if (relativePath.startsWith("META-INF/") || relativePath.endsWith("module-info.class")) {
      return;
    }
    ClassFileSummary summary;
    try {
      summary = ClassFileSummary.parse(bytes);
    } catch (IOException e) {
      return;
    }
    byName.putIfAbsent(summary.name, summary);
  }
}
