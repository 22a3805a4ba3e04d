#!/usr/bin/env bash
# Packs the heap profiles' end-to-end test programs.
#   build_heap_app.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR
set -euo pipefail
launcher="$1"
jdk="$2"
src="$3"
out="$4"
rm -rf "$out"
mkdir -p "$out/classes"
"$jdk/bin/javac" -d "$out/classes" \
  "$src/src/vurevured/java/agent/testdata/com/vornel/agenttest/Retainer.java" \
  "$src/src/vurevured/java/agent/testdata/com/vornel/agenttest/HeapEstimate.java"
# One packed program per main class: retainer and heap_estimate.
for pair in Retainer:retainer HeapEstimate:heap_estimate; do
  class="${pair%%:*}"
  program="${pair##*:}"
  printf 'Main-Class: com.vornel.agenttest.%s\n' "$class" >"$out/$program.mf"
  "$jdk/bin/jar" --create --file "$out/$program.jar" --manifest "$out/$program.mf" \
    -C "$out/classes" .
  "$src/scripts/pack" "$launcher" "$out/$program.jar" "$out/$program"
done
touch "$out/stamp"
