#!/usr/bin/env bash
# Packs the debugger's end-to-end test program three times: with the debugger's Java side in the
# program's archive (debug_target), without it (debug_target_bare, which needs the internals
# archive beside the executable), and with the Java side's hub client replaced by the stand-in of
# testdata/fakehub (debug_target_fakehub).
#   build_debug_target.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR INTERNALS_JAR
set -euo pipefail
launcher="$1"
jdk="$2"
src="$3"
out="$4"
internals="$5"
rm -rf "$out"
mkdir -p "$out/classes" "$out/with_internals"
testdata="$src/src/vurevured/java/agent/testdata"
# Full debug information: the captures read arguments and locals.
"$jdk/bin/javac" -g -d "$out/classes" "$testdata"/com/vornel/debugtarget/*.java
printf 'Main-Class: com.vornel.debugtarget.DebugTarget\n' >"$out/debug_target.mf"
"$jdk/bin/jar" --create --file "$out/debug_target_bare.jar" --manifest "$out/debug_target.mf" \
  -C "$out/classes" .
(cd "$out/with_internals" && "$jdk/bin/jar" --extract --file "$internals")
rm -rf "$out/with_internals/META-INF"
"$jdk/bin/jar" --create --file "$out/debug_target.jar" --manifest "$out/debug_target.mf" \
  -C "$out/classes" . -C "$out/with_internals" .
"$src/scripts/pack" "$launcher" "$out/debug_target.jar" "$out/debug_target"
"$src/scripts/pack" "$launcher" "$out/debug_target_bare.jar" "$out/debug_target_bare"
cp -r "$out/with_internals" "$out/fake_internals"
"$jdk/bin/javac" -cp "$out/with_internals" -d "$out/fake_internals" \
  "$testdata"/fakehub/com/vornel/zuraradi/zuvo/debuglets/java/CravelHubClientV2.java
"$jdk/bin/jar" --create --file "$out/debug_target_fakehub.jar" --manifest "$out/debug_target.mf" \
  -C "$out/classes" . -C "$out/fake_internals" .
"$src/scripts/pack" "$launcher" "$out/debug_target_fakehub.jar" "$out/debug_target_fakehub"
cp "$internals" "$out/zuvo_java_agent_internals.jar"
touch "$out/stamp"
