#!/usr/bin/env bash
# Runs the user guide: every ```sh block of README.md, in order, in one shell, from a directory
# that looks like the top of the tree (scripts/ and examples/ of the sources, build/ the build
# tree), then checks what the commands printed.
#   guide_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ln -s "$src/scripts" "$work/scripts"
ln -s "$src/examples" "$work/examples"
ln -s "$build" "$work/build"
export VORNEL_BUILD_DIR="$build"
# The settings a JVM needs in the sanitizer builds (it handles SIGSEGV itself); no effect elsewhere.
export ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0

awk '/^```sh$/ {inside = 1; next} /^```$/ {inside = 0; next} inside {print}' \
  "$src/README.md" >"$work/guide.sh"
[ -s "$work/guide.sh" ] || { echo "no sh blocks in README.md" >&2; exit 1; }

status=0
# The commands' trace goes to its own file, so that the checks below see only what they printed.
(cd "$work" && exec 3>guide.trace && BASH_XTRACEFD=3 bash -euo pipefail -x guide.sh) \
  </dev/null >"$work/guide.out" 2>&1 || status=$?
# The perf map the guide's program left in /tmp (each run prints its pid; one of them wrote it).
for pid in $(sed -n 's/^pid \([0-9][0-9]*\)$/\1/p' "$work/guide.out"); do
  rm -f "/tmp/perf-$pid.map"
done
if [ "$status" != 0 ]; then
  cat "$work/guide.trace" "$work/guide.out"
  echo "FAILED: the guide's commands ended with status $status" >&2
  exit 1
fi

failed=0
expect() {
  if ! grep -qF -- "$2" "$work/guide.out"; then
    echo "FAILED ($1): no \"$2\" in the guide's output" >&2
    failed=1
  fi
}
while IFS='|' read -r what text; do
  expect "$what" "$text"
done <<'CASES'
packed program runs|step 5
log file link|guide.INFO
CPU profile top|com.vornel.examples.guide.Guide.spin(long)
Java heap profile top|com.vornel.examples.guide.Guide.allocate(int)
heap profile type|Type: inuse_space
perf map line|com.vornel.examples.guide.Guide.spin
crash status|exit status 134
crash report|*** SIGSEGV (@0x0)
crash status file|Killed by signal 11!
JVM error report|hs_err_pid
all-threads dump|--- Thread
debugger: list|bp1 com/vornel/examples/guide/Guide.java:32 capture if i == 5 [label.length()] [i * 10]
debugger: log point listed|lp1 com/vornel/examples/guide/Guide.java:32 log "step $0 squares to $1" [i] [square]
debugger: snapshot final|breakpoint bp1 at com/vornel/examples/guide/Guide.java:32 (final)
debugger: expression|label.length() = 5 (int)
debugger: expression|i * 10 = 50 (int)
debugger: frame|#0 com.vornel.examples.guide.Guide.step at com/vornel/examples/guide/Guide.java:32
debugger: argument|argument i = 5 (int)
debugger: local|local square = 25 (int)
debugger: caller|#1 com.vornel.examples.guide.Guide.main
debugger: bad line|error: No code at line 999 of com/vornel/examples/guide/Guide.java
debugger: log point|LOGPOINT: step 5 squares to 25
debugger: delete|deleted lp1
contention export|contentionz 0
object histogram|BEGIN HISTOGRAM
allocator statistics|Bytes in use by application
contention profile|delay/microseconds
contention profile frame|Export.main
heap sizing|Adaptive heap sizing: 
CASES
# The debugger's command refuses a hub directory the agent would refuse, with the agent's text.
mkdir -m 775 "$work/shared_hub"
chmod 775 "$work/shared_hub"
if refused="$("$src/scripts/debug" "$work/shared_hub" list 2>&1)"; then
  echo "FAILED (group-writable hub): scripts/debug accepted it" >&2
  failed=1
elif ! grep -qF "refused: it is writable by its group or by others" <<<"$refused"; then
  echo "FAILED (group-writable hub): $refused" >&2
  failed=1
fi
if [ "$failed" != 0 ]; then
  cat "$work/guide.trace" "$work/guide.out"
  exit 1
fi
echo "the guide's commands ran and printed what it says"
