#!/usr/bin/env bash
# What the agent named with -agentpath costs a JVM, measured side by side in
# one run: start-up from the launcher's exec to main's first line, the rate at
# which every java.base class is loaded by name (not initialised), and resident
# memory at a steady point; CPU time beside the wall times, since a busy
# machine stretches wall time. Each round runs the same command without the agent
# and then with it (A B A B ...), the host agent's classes on the boot class path
# in both; figures are medians over the rounds, ratios taken round by round.
# Usage: src/bench/jvm_load_time.sh [build] [rounds] [memory rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
rounds=${2:-10}
memory_rounds=${3:-3}
settle=4   # s from main to the memory reading: the collectors have ticked
jdk=/usr/lib/jvm/java-17-openjdk-amd64
classes=$build/src/test/java-classes

root=$(mktemp -d /tmp/zra-load-time-XXXXXX)
held=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$held" ] && kill "$held" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

mkdir -p "$root/agent"
cp "$build/libzra-native-agent.so" "$build/src/test/companion/ostrel-profiler-native-agent.jar" "$root/agent/"
"$jdk/bin/jar" cf "$root/host.jar" -C "$classes" com/quillmet
"$jdk/bin/jimage" list "$jdk/lib/modules" | awk '/^Module: / { m = $2; next }
  m == "java.base" && /\.class$/ && !/module-info/ { sub(/^ +/, ""); sub(/\.class$/, ""); gsub("/", "."); print }' \
  >"$root/names"

# launch <side> <run> <java arguments...>: java as the same command on both
# sides, the agent added on side "agent", each run with a log folder of its
# own. The first line out is "exec <epoch seconds>", read just before the exec.
# It ends in java's exec: run it in a subshell, whose process id is java's.
launch() {
  local side=$1 run=$2
  shift 2
  local args=("-Xbootclasspath/a:$root/host.jar" -cp "$classes")
  [ "$side" = agent ] && args=("-agentpath:$root/agent/libzra-native-agent.so" "${args[@]}")
  mkdir -p "$root/logs/$side-$run"
  ZRA_LOG_FILE_PATH="$root/logs/$side-$run" exec bash -c 'echo "exec $EPOCHREALTIME"; exec "$@"' _ \
    "$jdk/bin/java" "${args[@]}" "$@"
}

# field <file> <key>: the word after the first word <key> in the file.
field() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'; }

sides=(none agent)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores; $(wc -l <"$root/names") java.base classes"

# pair <name> <label> <unit>: the medians of <name>-none and <name>-agent and of
# what each round added, or (unit "ratio") the median of each round's ratio.
pair() {
  local how='{ print $2 - $1 }' what=added
  [ "$3" = ratio ] && how='{ printf "%.4f\n", $2 / $1 }' && what=ratio
  paste "$root/$1-none" "$root/$1-agent" | awk "$how" >"$root/$1-pair"
  printf '%s: no agent %s, agent %s, %s %s\n' "$2" "$(median <"$root/$1-none")" "$(median <"$root/$1-agent")" \
    "$what" "$(median <"$root/$1-pair")"
}

# Start-up: exec to main's first line; the whole process, exit included, in
# wall and in CPU time (user and system, all threads).
TIMEFORMAT='%3U %3S'
for run in $(seq "$rounds"); do
  for side in "${sides[@]}"; do
    out=$root/start-$side-$run.out
    vmlog=-Xlog:startuptime:file="$root/vm-$side-$run.log":uptimenanos
    { time { (launch "$side" "$run" "$vmlog" zra.fixtures.StartStamp) >"$out" 2>&1; }; } 2>"$root/times"
    end=$EPOCHREALTIME
    exec_s=$(field "$out" exec)
    main_ms=$(field "$out" main)
    [ -n "$main_ms" ] || { cat "$out"; exit 1; }
    awk -v e="$exec_s" -v m="$main_ms" 'BEGIN { printf "%.1f\n", m - e * 1000 }' >>"$root/main-$side"
    awk -v e="$exec_s" -v x="$end" 'BEGIN { printf "%.1f\n", (x - e) * 1000 }' >>"$root/whole-$side"
    awk '$1 == "cpu" { printf "%.1f\n", $2 / 1e6 }' "$out" >>"$root/maincpu-$side"
    awk '{ printf "%.0f\n", ($1 + $2) * 1000 }' "$root/times" >>"$root/cpu-$side"
    # The JVM's own start-up log, in seconds of its uptime: the agents load
    # before the first stubs are generated, the VM-init event comes after the
    # module system is up and before the VM is created.
    awk -v on="$root/onload-$side" -v init="$root/vminit-$side" '{ t = substr($1, 2) / 1e6; e = $(NF - 1) * 1000 }
      /StubRoutines generation 1,/ { printf "%.1f\n", t - e >> on }
      /Initialize module system,/ { m = t } /Create VM,/ { printf "%.1f\n", t - m >> init }' \
      "$root/vm-$side-$run.log"
  done
done
echo "medians of $rounds rounds, what the agent added (or the ratio) taken round by round:"
pair main "start-up to main, ms" added
pair maincpu "CPU time of the living threads at main, ms" added
pair whole "whole process (exec to exit), ms" added
pair cpu "whole process CPU time, ms" added
pair onload "JVM start to its first stubs (the agent's OnLoad), ms" added
pair vminit "module system up to VM created (the VM-init event), ms" added

# Class loading: every java.base class by name, one JVM a run.
for run in $(seq "$rounds"); do
  for side in "${sides[@]}"; do
    out=$root/load-$side-$run.out
    (launch "$side" "$run" zra.fixtures.ClassLoadRate "$root/names") >"$out" 2>&1
    awk '$1 == "classes" { print $8 >> ARGV[2]; print $10 >> ARGV[3]; found = 1 } END { exit !found }' \
      "$out" "$root/rate-$side" "$root/cpurate-$side" || { cat "$out"; exit 1; }
  done
done
echo "class loading, $(awk '$1 == "classes" { print $2 " loaded, " $4 " failed"; exit }' "$root/load-agent-1.out"):"
pair rate "classes/s" ratio
pair cpurate "classes per CPU second of the loading thread" ratio

# Resident memory at a steady point: VmRSS, and with the agent the resident
# part of the files that only the agent maps (its library and the libraries it
# brings) and of its own threads' stacks (threads named ZRA...; the stack is
# the mapping holding the stack pointer that the thread's syscall file shows).
# smaps_rss <pid>: "<start> <end> <rss kB> <path>" a mapping.
smaps_rss() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { split($1, r, "-"); range = r[1] " " r[2]; path = $6; next }
    $1 == "Rss:" { print range, $2, (path == "" ? "-" : path) }' "/proc/$1/smaps"
}
for run in $(seq "$memory_rounds"); do
  for side in "${sides[@]}"; do
    mkfifo "$root/in"
    (launch "$side" "mem-$run" zra.fixtures.StartStamp hold) <"$root/in" >"$root/hold.out" 2>&1 &
    held=$!
    exec 3>"$root/in"
    until grep -q '^main ' "$root/hold.out"; do sleep 0.05; done
    sleep "$settle"
    awk '$1 == "VmRSS:" { print $2 }' "/proc/$held/status" >>"$root/rss-$side"
    smaps_rss "$held" >"$root/maps-$side"
    if [ "$side" = agent ]; then
      awk '$4 != "-" { print $4 }' "$root/maps-none" | sort -u >"$root/files-none"
      awk 'NR == FNR { seen[$1] = 1; next } $4 != "-" && !seen[$4] { kb += $3 } END { print kb + 0 }' \
        "$root/files-none" "$root/maps-agent" >>"$root/own-files"
      : >"$root/stack-sp"
      for task in /proc/"$held"/task/*; do
        case $(cat "$task/comm") in ZRA*) awk '{ print $(NF - 1) }' "$task/syscall" >>"$root/stack-sp" ;; esac
      done
      # Addresses fit a double exactly (47 bits); mawk reads no hexadecimal.
      awk 'function hex(s,   n, i) { n = 0; s = tolower(s); sub(/^0x/, "", s)
             for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
             return n }
        FILENAME == ARGV[1] { n++; if ($1 ~ /^0x/) sp[++k] = hex($1); next }
        { lo = hex($1); hi = hex($2); for (i = 1; i <= k; i++) if (sp[i] >= lo && sp[i] < hi) { kb += $3; break } }
        END { print kb + 0, n + 0 }' "$root/stack-sp" "$root/maps-agent" >>"$root/own-stacks"
    fi
    exec 3>&-
    wait "$held" || true
    held=
    rm -f "$root/in"
  done
done
echo "resident memory $settle s after main (median of $memory_rounds rounds):"
pair rss "VmRSS, kB" added
printf 'of which the files that only the agent maps: %s kB; the stacks of its %s threads: %s kB\n' \
  "$(median <"$root/own-files")" "$(awk '{ print $2 }' "$root/own-stacks" | median)" \
  "$(awk '{ print $1 }' "$root/own-stacks" | median)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
