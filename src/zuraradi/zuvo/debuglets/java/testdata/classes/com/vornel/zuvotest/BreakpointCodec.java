package com.vornel.zuvotest;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeMap;

/**
 * Reads the fields of a serialized v2 breakpoint message that the backend relies on, straight from
 * the wire format, and describes them as one line of text.
 */
public final class BreakpointCodec {
  private final byte[] data;
  private int pos;
  private final int end;

  private BreakpointCodec(byte[] data, int start, int end) {
    this.data = data;
    this.pos = start;
    this.end = end;
  }

  private long varint() {
    long result = 0;
    for (int shift = 0; ; shift += 7) {
      byte b = data[pos++];
      result |= (long) (b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        return result;
      }
    }
  }

  private BreakpointCodec sub() {
    int length = (int) varint();
    BreakpointCodec nested = new BreakpointCodec(data, pos, pos + length);
    pos += length;
    return nested;
  }

  private String text() {
    BreakpointCodec bytes = sub();
    return new String(data, bytes.pos, bytes.end - bytes.pos, StandardCharsets.UTF_8);
  }

  private void skip(int wireType) {
    switch (wireType) {
      case 0:
        varint();
        break;
      case 1:
        pos += 8;
        break;
      case 2:
        sub();
        break;
      case 5:
        pos += 4;
        break;
      default:
        throw new IllegalArgumentException("wire type " + wireType);
    }
  }

  private String timeOrDuration() {
    long seconds = 0;
    long nanos = 0;
    while (pos < end) {
      long tag = varint();
      if (tag == (1 << 3)) {
        seconds = varint();
      } else if (tag == (2 << 3)) {
        nanos = varint();
      } else {
        skip((int) (tag & 7));
      }
    }
    return seconds + "." + nanos;
  }

  private String status() {
    String isError = "false";
    long refersTo = 0;
    String format = "";
    List<String> parameters = new ArrayList<>();
    while (pos < end) {
      long tag = varint();
      int field = (int) (tag >>> 3);
      if (field == 1) {
        isError = varint() != 0 ? "true" : "false";
      } else if (field == 2) {
        refersTo = varint();
      } else if (field == 3) {
        BreakpointCodec description = sub();
        while (description.pos < description.end) {
          long t = description.varint();
          if ((t >>> 3) == 1) {
            format = description.text();
          } else if ((t >>> 3) == 2) {
            parameters.add(description.text());
          } else {
            description.skip((int) (t & 7));
          }
        }
      } else {
        skip((int) (tag & 7));
      }
    }
    return isError + "/" + refersTo + "/" + format + parameters;
  }

  /** The fields of {@code data} as "name=value;" pairs in field order of appearance. */
  public static String describe(byte[] data) {
    BreakpointCodec in = new BreakpointCodec(data, 0, data.length);
    StringBuilder out = new StringBuilder();
    List<String> expressions = new ArrayList<>();
    TreeMap<String, String> labels = new TreeMap<>();
    int frames = 0;
    while (in.pos < in.end) {
      long tag = in.varint();
      int field = (int) (tag >>> 3);
      switch (field) {
        case 1:
          out.append("id=").append(in.text()).append(';');
          break;
        case 2:
          {
            BreakpointCodec location = in.sub();
            String path = "";
            long line = 0;
            while (location.pos < location.end) {
              long t = location.varint();
              if ((t >>> 3) == 1) {
                path = location.text();
              } else if ((t >>> 3) == 2) {
                line = location.varint();
              } else {
                location.skip((int) (t & 7));
              }
            }
            out.append("location=").append(path).append(':').append(line).append(';');
            break;
          }
        case 3:
          out.append("condition=").append(in.text()).append(';');
          break;
        case 4:
          expressions.add(in.text());
          break;
        case 5:
          out.append("final=").append(in.varint()).append(';');
          break;
        case 7:
          in.sub();
          frames++;
          break;
        case 10:
          out.append("status=").append(in.sub().status()).append(';');
          break;
        case 11:
          out.append("create=").append(in.sub().timeOrDuration()).append(';');
          break;
        case 13:
          out.append("action=").append(in.varint()).append(';');
          break;
        case 15:
          out.append("level=").append(in.varint()).append(';');
          break;
        case 17:
          {
            BreakpointCodec entry = in.sub();
            String key = "";
            String value = "";
            while (entry.pos < entry.end) {
              long t = entry.varint();
              if ((t >>> 3) == 1) {
                key = entry.text();
              } else if ((t >>> 3) == 2) {
                value = entry.text();
              } else {
                entry.skip((int) (t & 7));
              }
            }
            labels.put(key, value);
            break;
          }
        case 18:
          out.append("canary=").append(in.varint()).append(';');
          break;
        case 20:
          out.append("expires=").append(in.sub().timeOrDuration()).append(';');
          break;
        default:
          in.skip((int) (tag & 7));
      }
    }
    out.append("expressions=").append(expressions).append(';');
    out.append("labels=").append(labels).append(';');
    out.append("frames=").append(frames);
    return out.toString();
  }
}
