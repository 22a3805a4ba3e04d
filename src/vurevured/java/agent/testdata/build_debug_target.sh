#!/usr/bin/env bash
# Packs the debugger's end-to-end test program four times: with the debugger's Java side in the
# program's archive (debug_target), without it (debug_target_bare, which needs the internals
# archive beside the executable), with the Java side's hub client replaced by the stand-in of
# testdata/fakehub (debug_target_fakehub), and with one class in a second archive that the
# program's manifest names (debug_target_split, with lib/debug_target_lib.jar).
#   build_debug_target.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR INTERNALS_JAR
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
internals="$5"
rm -rf "$out"
mkdir -p "$out/classes" "$out/with_internals"
testdata="$src/src/vurevured/java/agent/testdata"
# Full debug information: the captures read arguments and locals.
javac -g -d "$out/classes" "$testdata"/com/vornel/debugtarget/*.java
printf 'Main-Class: com.vornel.debugtarget.DebugTarget\n' >"$out/debug_target.mf"
jar --create --file "$out/debug_target_bare.jar" --manifest "$out/debug_target.mf" \
  -C "$out/classes" .
(cd "$out/with_internals" && jar --extract --file "$internals")
rm -rf "$out/with_internals/META-INF"
jar --create --file "$out/debug_target.jar" --manifest "$out/debug_target.mf" \
  -C "$out/classes" . -C "$out/with_internals" .
"$src/scripts/pack" "$launcher" "$out/debug_target.jar" "$out/debug_target"
"$src/scripts/pack" "$launcher" "$out/debug_target_bare.jar" "$out/debug_target_bare"
cp -r "$out/with_internals" "$out/fake_internals"
javac -cp "$out/with_internals" -d "$out/fake_internals" \
  "$testdata"/fakehub/com/vornel/zuraradi/zuvo/debuglets/java/CravelHubClientV2.java
jar --create --file "$out/debug_target_fakehub.jar" --manifest "$out/debug_target.mf" \
  -C "$out/classes" . -C "$out/fake_internals" .
"$src/scripts/pack" "$launcher" "$out/debug_target_fakehub.jar" "$out/debug_target_fakehub"
# The split program: LaterLoaded lives in lib/debug_target_lib.jar beside the program, which the
# program's manifest names in its Class-Path.
mkdir -p "$out/split_main" "$out/split_lib" "$out/lib"
cp -r "$out/classes/." "$out/split_main/"
package_dir=com/vornel/debugtarget
mkdir -p "$out/split_lib/$package_dir"
mv "$out/split_main/$package_dir/"LaterLoaded*.class "$out/split_lib/$package_dir/"
printf 'Main-Class: com.vornel.debugtarget.DebugTarget\nClass-Path: lib/debug_target_lib.jar\n' \
  >"$out/debug_target_split.mf"
jar --create --file "$out/debug_target_split.jar" \
  --manifest "$out/debug_target_split.mf" -C "$out/split_main" . -C "$out/with_internals" .
jar --create --file "$out/lib/debug_target_lib.jar" -C "$out/split_lib" .
"$src/scripts/pack" "$launcher" "$out/debug_target_split.jar" "$out/debug_target_split"
cp "$internals" "$out/zuvo_java_agent_internals.jar"
touch "$out/stamp"
