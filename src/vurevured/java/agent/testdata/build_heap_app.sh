#!/usr/bin/env bash
# Packs the heap profiles' end-to-end test programs.
#   build_heap_app.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR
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
rm -rf "$out"
mkdir -p "$out/classes"
javac -d "$out/classes" \
  "$src/src/vurevured/java/agent/testdata/com/vornel/agenttest/Retainer.java" \
  "$src/src/vurevured/java/agent/testdata/com/vornel/agenttest/HeapEstimate.java"
# One packed program per main class: retainer and heap_estimate.
for pair in Retainer:retainer HeapEstimate:heap_estimate; do
  class="${pair%%:*}"
  program="${pair##*:}"
  printf 'Main-Class: com.vornel.agenttest.%s\n' "$class" >"$out/$program.mf"
  jar --create --file "$out/$program.jar" --manifest "$out/$program.mf" \
    -C "$out/classes" .
  "$src/scripts/pack" "$launcher" "$out/$program.jar" "$out/$program"
done
touch "$out/stamp"
