#!/usr/bin/env bash
# Packs the agent's end-to-end test program.
#   build_app.sh LAUNCHER JDK_HOME SOURCE_DIR OUT_DIR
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
  "$src/src/vurevured/java/agent/testdata/com/vornel/agenttest/AgentCheck.java"
printf 'Main-Class: com.vornel.agenttest.AgentCheck\n' >"$out/agent_check.mf"
jar --create --file "$out/agent_check.jar" --manifest "$out/agent_check.mf" \
  -C "$out/classes" .
"$src/scripts/pack" "$launcher" "$out/agent_check.jar" "$out/agent_check"

# The perf map, periodic thread-dump and CPU profile program.
testdata="$src/src/vurevured/java/agent/testdata"
mkdir -p "$out/hot_classes"
# The natives' declarations it uses come from the source path: the test stand-ins first, then
# the product's classes.
runtime="$src/src/vurevured/java/runtime"
javac -d "$out/hot_classes" -sourcepath "$testdata:$runtime" \
  "$testdata/com/vornel/agenttest/HotLoop.java"
printf 'Main-Class: com.vornel.agenttest.HotLoop\n' >"$out/hot_loop.mf"
jar --create --file "$out/hot_loop.jar" --manifest "$out/hot_loop.mf" \
  -C "$out/hot_classes" .
"$src/scripts/pack" "$launcher" "$out/hot_loop.jar" "$out/hot_loop"

# The lock contention program, with the runtime's version query as the runtime's jar ships it
# (the agent finds it by name).
mkdir -p "$out/contended_classes"
javac -d "$out/contended_classes" -sourcepath "$testdata:$runtime" \
  "$testdata/com/vornel/agenttest/Contended.java"
unzip -q "$(dirname "$launcher")/vornel_runtime.jar" \
  com/vornel/zuraradi/java/version/RuntimeVersion.class -d "$out/contended_classes"
printf 'Main-Class: com.vornel.agenttest.Contended\n' >"$out/contended.mf"
jar --create --file "$out/contended.jar" --manifest "$out/contended.mf" \
  -C "$out/contended_classes" .
"$src/scripts/pack" "$launcher" "$out/contended.jar" "$out/contended"
touch "$out/stamp"
