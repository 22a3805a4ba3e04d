#!/usr/bin/env bash
# Builds the packed programs the launcher's end-to-end tests run.
#   build_apps.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR RECORDING_LAUNCHER
# RECORDING_LAUNCHER is a build of the launcher with plugins that record their hooks.
set -euo pipefail
launcher="$1"
jdk="$2"
# The JDK's compiler and archiver, whose JVM each run starts for a few files: the first compiler
# tier and the serial collector take about half the CPU time of the defaults. The compiler runs
# through cmake/javac_cache.py, which replays class files already compiled from the same inputs.
javac() {
  "$src/cmake/javac_cache.py" "$jdk/bin/javac" -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC "$@"
}
jar() { "$jdk/bin/jar" -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC "$@"; }
src="$3"
out="$4"
recording="$5"
pack="$src/scripts/pack"

rm -rf "$out"
mkdir -p "$out/classes" "$out/hello_classes"
javac -d "$out/hello_classes" "$src/examples/hello/com/vornel/examples/hello/Hello.java"
jar --create --file "$out/hello.jar" --manifest "$src/examples/hello/MANIFEST.MF" \
  -C "$out/hello_classes" .
javac -encoding UTF-8 -d "$out/classes" \
  $(find "$src/src/zuraradi/java/launcher/testdata/e2e/com" -name "*.java")
# The foreign linker's programs, compiled against the JDK's incubating module.
javac -nowarn -XDsuppressNotes --add-modules jdk.incubator.foreign -d "$out/classes" \
  "$src/src/zuraradi/java/launcher/testdata/e2e/foreign/ForeignFree.java" \
  "$src/src/zuraradi/java/launcher/testdata/e2e/foreign/ForeignCrash.java"

# jar_with MAIN_CLASS NAME: a jar of the test classes whose manifest names MAIN_CLASS.
jar_with() {
  printf 'Main-Class: %s\n' "$1" >"$out/$2.mf"
  jar --create --file "$out/$2.jar" --manifest "$out/$2.mf" -C "$out/classes" .
}
jar_with com.vornel.launchertest.Thrower thrower
jar_with com.vornel.launchertest.PrintArgs printargs
jar_with com.vornel.launchertest.NoSuchClass missing_class
jar_with 'com.vornel.launchertest.Grüße𝒜' unicode_main
jar_with com.vornel.launchertest.Crasher crasher
jar_with com.vornel.launchertest.AwaitLog await_log
jar_with com.vornel.launchertest.ThreadName thread_name
jar_with $'com.vornel.launchertest.PrintArgs \t ' trailing_main  # blanks after the name
jar_with com.vornel.launchertest.ForeignFree foreign_free
jar_with com.vornel.launchertest.ForeignCrash foreign_crash
jar_with com.vornel.launchertest.VersionedFree versioned_free
jar_with com.vornel.launchertest.InstanceMain instance_main
jar_with com.vornel.launchertest.NoArgumentMain no_argument_main
# A main class that needs the manifest's Add-Opens, which the JDK's launcher helper applies.
printf 'Main-Class: com.vornel.launchertest.OpenedReader\nAdd-Opens: java.base/java.lang\n' \
  >"$out/opened_reader.mf"
jar --create --file "$out/opened_reader.jar" --manifest "$out/opened_reader.mf" -C "$out/classes" .

for app in thrower printargs missing_class unicode_main crasher await_log thread_name \
  trailing_main foreign_free foreign_crash versioned_free opened_reader instance_main \
  no_argument_main; do
  "$pack" "$launcher" "$out/$app.jar" "$out/$app"
done
"$pack" "$launcher" "$out/hello.jar" "$out/hello"
"$pack" "$recording" "$out/hello.jar" "$out/hello_recording"
"$pack" "$recording" "$out/thrower.jar" "$out/thrower_recording"

# An archive whose manifest names no main class: joined by hand, since pack refuses it.
printf 'Manifest-Version: 1.0\n' >"$out/no_main.mf"
jar --create --file "$out/no_main.jar" --manifest "$out/no_main.mf" -C "$out/classes" .
cat "$launcher" "$out/no_main.jar" >"$out/no_main"
zip -qA "$out/no_main"
chmod 755 "$out/no_main"
# A manifest main class whose bytes are not UTF-8 (a lead byte without its continuation), zipped
# by hand since the jar tool would re-encode it.
mkdir -p "$out/bad_utf8_tree/META-INF"
printf 'Manifest-Version: 1.0\nMain-Class: com.vornel.launchertest.Bad\303(\nBuild-Vplatform: gcc-12-k8\n' \
  >"$out/bad_utf8_tree/META-INF/MANIFEST.MF"
(cd "$out/bad_utf8_tree" && zip -qr "$out/bad_utf8.jar" META-INF)
cat "$launcher" "$out/bad_utf8.jar" >"$out/bad_utf8"
zip -qA "$out/bad_utf8"
chmod 755 "$out/bad_utf8"
touch "$out/stamp"
