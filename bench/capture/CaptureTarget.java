package com.vornel.bench;

import java.util.ArrayList;
import java.util.HashMap;

// The capture bench's stack: run makes a list and a map of ten entries each and goes down to
// level 1, twenty frames deep in all; the bench's breakpoint is on the line marked below.
public class CaptureTarget {
  public static final int FRAMES = 20;

  public static int run() {
    ArrayList<String> list = new ArrayList<>();
    HashMap<String, Integer> map = new HashMap<>();
    for (int i = 0; i < 10; i++) {
      list.add("item " + i);
      map.put("key " + i, i);
    }
    return level(FRAMES - 1, list, map);
  }

  static int level(int depth, ArrayList<String> list, HashMap<String, Integer> map) {
    if (depth > 1) {
      return level(depth - 1, list, map) + 1;
    }
    int size = list.size() + map.size(); // line:hit
    return size;
  }
}
