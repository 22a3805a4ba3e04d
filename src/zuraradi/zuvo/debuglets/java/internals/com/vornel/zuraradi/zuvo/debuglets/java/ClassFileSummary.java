package com.vornel.zuraradi.zuvo.debuglets.java;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * What source-line resolution needs of one class file: the class's internal name, its SourceFile
 * attribute and, per method with code, the lines of its LineNumberTable. Everything else in the
 * file is skipped. A file that is not a well-formed class file gives an IOException.
 */
final class ClassFileSummary {
  /** One method with code. */
  static final class Method {
    final String name;
    final String descriptor;
    final int[] lines; // ascending, without repeats; empty without a line table

    Method(String name, String descriptor, int[] lines) {
      this.name = name;
      this.descriptor = descriptor;
      this.lines = lines;
    }

    int firstLine() {
      return lines[0];
    }

    int lastLine() {
      return lines[lines.length - 1];
    }

    boolean hasCodeAt(int line) {
      return Arrays.binarySearch(lines, line) >= 0;
    }

    /** The first line with code after `line`, or -1. */
    int nextLineWithCode(int line) {
      int at = Arrays.binarySearch(lines, line);
      int next = at >= 0 ? at + 1 : -at - 1;
      return next < lines.length ? lines[next] : -1;
    }
  }

  private static final int MAGIC = 0xCAFEBABE;
  private static final int TAG_UTF8 = 1;
  private static final int TAG_LONG = 5;
  private static final int TAG_DOUBLE = 6;
  private static final int TAG_CLASS = 7;

  final String name; // internal form, com/example/Outer$Inner
  final String sourceFile; // null without the attribute
  final List<Method> methods;

  private ClassFileSummary(String name, String sourceFile, List<Method> methods) {
    this.name = name;
    this.sourceFile = sourceFile;
    this.methods = methods;
  }

  static ClassFileSummary parse(byte[] bytes) throws IOException {
    Reader in = new Reader(bytes);
    if (in.u4() != MAGIC) {
      throw new IOException("Not a class file");
    }
    in.skip(4); // minor and major version
    int count = in.u2();
    Texts utf8 = new Texts(bytes, count);
    int[] classNames = new int[count];
    for (int i = 1; i < count; i++) {
      int tag = in.u1();
      switch (tag) {
        case TAG_UTF8:
          utf8.at(i, in.skipUtf8());
          break;
        case TAG_CLASS:
          classNames[i] = in.u2();
          break;
        case 8: // String
        case 16: // MethodType
        case 19: // Module
        case 20: // Package
          in.skip(2);
          break;
        case 15: // MethodHandle
          in.skip(3);
          break;
        case 3: // Integer
        case 4: // Float
        case 9: // Fieldref
        case 10: // Methodref
        case 11: // InterfaceMethodref
        case 12: // NameAndType
        case 17: // Dynamic
        case 18: // InvokeDynamic
          in.skip(4);
          break;
        case TAG_LONG:
        case TAG_DOUBLE:
          in.skip(8);
          i++; // takes two entries
          break;
        default:
          throw new IOException("Unknown constant pool tag " + tag);
      }
    }
    in.skip(2); // access flags
    String name = lookUp(utf8, lookUpIndex(classNames, in.u2()));
    in.skip(2); // superclass
    in.skip(2 * in.u2()); // interfaces
    int fields = in.u2();
    for (int i = 0; i < fields; i++) {
      in.skip(6);
      skipAttributes(in);
    }
    int methodCount = in.u2();
    List<Method> methods = new ArrayList<>();
    for (int i = 0; i < methodCount; i++) {
      in.skip(2); // access flags
      String methodName = lookUp(utf8, in.u2());
      String descriptor = lookUp(utf8, in.u2());
      int[] lines = null;
      int attributes = in.u2();
      for (int a = 0; a < attributes; a++) {
        String attribute = lookUp(utf8, in.u2());
        int length = in.u4();
        if (attribute.equals("Code")) {
          lines = readCodeLines(in.slice(length), utf8);
        } else {
          in.skip(length);
        }
      }
      if (lines != null && lines.length > 0) {
        methods.add(new Method(methodName, descriptor, lines));
      }
    }
    String sourceFile = null;
    int attributes = in.u2();
    for (int a = 0; a < attributes; a++) {
      String attribute = lookUp(utf8, in.u2());
      int length = in.u4();
      if (attribute.equals("SourceFile") && length == 2) {
        sourceFile = lookUp(utf8, in.u2());
      } else {
        in.skip(length);
      }
    }
    return new ClassFileSummary(name, sourceFile, methods);
  }

  // The lines of a Code attribute's line tables.
  private static int[] readCodeLines(Reader code, Texts utf8) throws IOException {
    code.skip(4); // max stack and locals
    code.skip(code.u4()); // the code
    code.skip(8 * code.u2()); // exception table
    int[] lines = new int[0];
    int count = 0;
    int attributes = code.u2();
    for (int a = 0; a < attributes; a++) {
      String attribute = lookUp(utf8, code.u2());
      int length = code.u4();
      if (attribute.equals("LineNumberTable")) {
        Reader table = code.slice(length);
        int entries = table.u2();
        if (count + entries > lines.length) {
          lines = Arrays.copyOf(lines, count + entries);
        }
        for (int e = 0; e < entries; e++) {
          table.skip(2); // start pc
          lines[count++] = table.u2();
        }
      } else {
        code.skip(length);
      }
    }
    // Ascending, without repeats.
    Arrays.sort(lines, 0, count);
    int kept = 0;
    for (int i = 0; i < count; i++) {
      if (kept == 0 || lines[i] != lines[kept - 1]) {
        lines[kept++] = lines[i];
      }
    }
    return Arrays.copyOf(lines, kept);
  }

  private static void skipAttributes(Reader in) throws IOException {
    int attributes = in.u2();
    for (int a = 0; a < attributes; a++) {
      in.skip(2);
      in.skip(in.u4());
    }
  }

  private static String lookUp(Texts utf8, int index) throws IOException {
    return utf8.get(index);
  }

  /**
   * The constant pool's texts, each decoded when first looked up: a class file has many (names and
   * strings of its code) and the summary needs few of them.
   */
  private static final class Texts {
    private final byte[] bytes;
    private final int[] offsets; // of each text's length field; 0 for entries of other kinds
    private final String[] decoded;

    Texts(byte[] bytes, int count) {
      this.bytes = bytes;
      this.offsets = new int[count];
      this.decoded = new String[count];
    }

    void at(int index, int offset) {
      offsets[index] = offset;
    }

    String get(int index) throws IOException {
      if (index <= 0 || index >= offsets.length || offsets[index] == 0) {
        throw new IOException("Bad constant pool reference " + index);
      }
      String text = decoded[index];
      if (text == null) {
        text = decode(offsets[index]);
        decoded[index] = text;
      }
      return text;
    }

    // Modified UTF-8 is ASCII where every byte is 1 to 127; other texts take the full decoder.
    private String decode(int offset) throws IOException {
      int n = ((bytes[offset] & 0xff) << 8) | (bytes[offset + 1] & 0xff);
      int start = offset + 2;
      for (int i = start; i < start + n; i++) {
        if (bytes[i] <= 0) {
          return new DataInputStream(new ByteArrayInputStream(bytes, offset, n + 2)).readUTF();
        }
      }
      return new String(bytes, start, n, StandardCharsets.ISO_8859_1);
    }
  }

  private static int lookUpIndex(int[] classNames, int index) throws IOException {
    if (index <= 0 || index >= classNames.length || classNames[index] == 0) {
      throw new IOException("Bad class reference " + index);
    }
    return classNames[index];
  }

  /** A bounds-checked reader of big-endian class-file data. */
  private static final class Reader {
    private final byte[] bytes;
    private int position;
    private final int end;

    Reader(byte[] bytes) {
      this(bytes, 0, bytes.length);
    }

    private Reader(byte[] bytes, int position, int end) {
      this.bytes = bytes;
      this.position = position;
      this.end = end;
    }

    private void need(long n) throws IOException {
      if (n < 0 || position + n > end) {
        throw new IOException("Truncated class file");
      }
    }

    int u1() throws IOException {
      need(1);
      return bytes[position++] & 0xff;
    }

    int u2() throws IOException {
      need(2);
      int value = ((bytes[position] & 0xff) << 8) | (bytes[position + 1] & 0xff);
      position += 2;
      return value;
    }

    int u4() throws IOException {
      need(4);
      int value = (u2() << 16) | u2();
      return value;
    }

    void skip(long n) throws IOException {
      need(n);
      position += (int) n;
    }

    /** The next `n` bytes as a reader of their own, skipped here. */
    Reader slice(int n) throws IOException {
      need(n & 0xffffffffL);
      Reader slice = new Reader(bytes, position, position + n);
      position += n;
      return slice;
    }

    /**
     * Skips a constant-pool text (its two-byte length, then that many bytes of modified UTF-8);
     * returns where it starts.
     */
    int skipUtf8() throws IOException {
      int start = position;
      skip(u2());
      return start;
    }
  }
}
