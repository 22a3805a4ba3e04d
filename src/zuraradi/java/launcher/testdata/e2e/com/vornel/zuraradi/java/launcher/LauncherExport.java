package com.vornel.zuraradi.java.launcher;

/** The program's native-code loader, called by the launcher before main. */
public final class LauncherExport {
  private LauncherExport() {}

  private static native boolean isVornel3JavaLauncherPresent0();

  public static void loadFromLauncher() {
    System.loadLibrary("vornel3launcherlib");
    System.out.println("loadFromLauncher: launcher present=" + isVornel3JavaLauncherPresent0());
  }
}
