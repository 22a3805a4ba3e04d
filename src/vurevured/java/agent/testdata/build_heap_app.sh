#!/usr/bin/env bash
# Packs the heap profiles' end-to-end test program.
#   build_heap_app.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR
set -euo pipefail
launcher="$1"
jdk="$2"
src="$3"
out="$4"
rm -rf "$out"
mkdir -p "$out/classes"
"$jdk/bin/javac" -d "$out/classes" \
  "$src/src/vurevured/java/agent/testdata/com/vornel/agenttest/Retainer.java"
printf 'Main-Class: com.vornel.agenttest.Retainer\n' >"$out/retainer.mf"
"$jdk/bin/jar" --create --file "$out/retainer.jar" --manifest "$out/retainer.mf" \
  -C "$out/classes" .
"$src/scripts/pack" "$launcher" "$out/retainer.jar" "$out/retainer"
touch "$out/stamp"
