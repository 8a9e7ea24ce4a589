#!/usr/bin/env bash
# Fuzzes every parser that takes outside bytes.
#
#   fuzz/run.sh [-j JOBS] [SECONDS] [TARGET...]
#                                       build with address + undefined-behaviour
#                                       sanitizers and run each target (default:
#                                       all) for SECONDS (default 20) with the
#                                       built-in GCC driver, JOBS at a time (1);
#                                       fuzz/run.sh -j 2 60 is the long run
#   Q7_FUZZ_BUILD=DIR Q7_FUZZ_COVERAGE=OFF: build in DIR (default build-fuzz)
#                                       without coverage feedback (the CI smoke
#                                       reuses its sanitizer unit-test tree)
#   fuzz/run.sh --afl TARGET SECONDS    the same target under AFL++ (afl-g++-fast,
#                                       Debian packages afl++ and gcc-12-plugin-dev),
#                                       built in build-fuzz-afl or $Q7_FUZZ_AFL_BUILD
#
# Crashing inputs are printed as hex and saved under <build>/fuzz-artifacts/<target>/;
# replay one with: <build>/fuzz/fuzz_<target> <file>
# The exit status is non-zero when any target crashed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ALL_TARGETS=(link control batch superframe stream dns torrent mss manifest routing http_date direct_routes ws quic flow panel settings)

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

is_target() {
  local t
  for t in "${ALL_TARGETS[@]}"; do [[ $t == "$1" ]] && return 0; done
  return 1
}

run_afl() {
  local target=$1 seconds=$2
  is_target "$target" || { echo "unknown target: $target" >&2; exit 2; }
  local cc=/usr/bin/afl-gcc-fast cxx=/usr/bin/afl-g++-fast driver=/usr/lib/afl/libAFLDriver.a
  if [[ ! -x $cxx || ! -f $driver ]]; then
    echo "AFL++ mode needs $cxx and $driver (apt-get install afl++ gcc-12-plugin-dev)" >&2
    exit 2
  fi
  # The GCC plugin refuses a compiler build other than the one it was made
  # for; AFL++'s classic assembler instrumentation works with any GCC. It
  # has no persistent mode, so then the target's own driver runs each input
  # from a file, one process per input.
  local probe engine=$driver
  local -a cmd
  probe=$(mktemp -d)
  echo 'int main() { return 0; }' >"$probe/p.cpp"
  if ! "$cxx" -o "$probe/p" "$probe/p.cpp" >/dev/null 2>&1; then
    echo "afl-g++-fast does not match this GCC; using AFL++'s classic GCC instrumentation" >&2
    export AFL_CC_COMPILER=GCC
    cc=/usr/bin/afl-gcc
    cxx=/usr/bin/afl-g++
    engine=
  fi
  rm -rf "$probe"
  local build=${Q7_FUZZ_AFL_BUILD:-$ROOT/build-fuzz-afl}
  cmake -S "$ROOT" -B "$build" -G Ninja -DQ7_FUZZ=ON -DQ7_SANITIZE=ON -DQ7_FUZZ_COVERAGE=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DQ7_FUZZ_ENGINE="$engine" >/dev/null
  ninja -C "$build" -j2 "fuzz_$target"
  cmd=("$build/fuzz/fuzz_$target")
  [[ -z $engine ]] && cmd+=(@@)
  local out=$build/afl-out/$target
  mkdir -p "$out"
  local dict=()
  [[ -f $ROOT/fuzz/dict/$target.dict ]] && dict=(-x "$ROOT/fuzz/dict/$target.dict")
  # Sanitizer reports must end the run as a crash for AFL++ to record it.
  export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
  export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
  export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
  afl-fuzz -i "$ROOT/fuzz/corpus/$target" -o "$out" -V "$seconds" -m none -t 5000 "${dict[@]}" -- "${cmd[@]}"
  local crashes
  crashes=$(find "$out" -path '*/crashes/id*' -type f | wc -l)
  echo "fuzz_$target (AFL++): $crashes crashing input(s) under $out"
  [[ $crashes -eq 0 ]]
}

if [[ ${1:-} == --afl ]]; then
  [[ $# -eq 3 ]] || usage
  run_afl "$2" "$3"
  exit
fi
[[ ${1:-} == -h || ${1:-} == --help ]] && usage

JOBS=1
if [[ ${1:-} == -j ]]; then
  [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage
  JOBS=$2
  shift 2
fi
SECONDS_EACH=${1:-20}
[[ $SECONDS_EACH =~ ^[0-9]+$ ]] || usage
shift || true
TARGETS=("$@")
[[ ${#TARGETS[@]} -eq 0 ]] && TARGETS=("${ALL_TARGETS[@]}")
for t in "${TARGETS[@]}"; do is_target "$t" || { echo "unknown target: $t" >&2; exit 2; }; done

BUILD=${Q7_FUZZ_BUILD:-$ROOT/build-fuzz}
[[ $BUILD == /* ]] || BUILD=$ROOT/$BUILD
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQ7_FUZZ=ON -DQ7_SANITIZE=ON \
  -DQ7_FUZZ_COVERAGE="${Q7_FUZZ_COVERAGE:-ON}" >/dev/null
ninja -C "$BUILD" -j2 $(printf 'fuzz_%s ' "${TARGETS[@]}")

# Each target writes its own log; a finished one prints it whole when it
# crashed (the crashing input is in it), else its last line.
failed=()
declare -A names=()  # pid -> target
# Waits until one of the running targets has ended, then reports it.
reap() {
  local pid status
  while :; do
    for pid in "${!names[@]}"; do
      kill -0 "$pid" 2>/dev/null && continue
      status=0
      wait "$pid" || status=$?
      local t=${names[$pid]}
      local log=$BUILD/fuzz-artifacts/$t/log
      if [[ $status -eq 0 ]]; then
        echo "=== fuzz_$t: $(tail -n 1 "$log")"
      else
        echo "=== fuzz_$t CRASHED (exit status $status):"
        cat "$log"
        failed+=("$t")
      fi
      unset "names[$pid]"
      return
    done
    sleep 0.2
  done
}
for t in "${TARGETS[@]}"; do
  while [[ ${#names[@]} -ge $JOBS ]]; do reap; done
  art=$BUILD/fuzz-artifacts/$t
  mkdir -p "$art"
  echo "=== fuzz_$t for ${SECONDS_EACH}s"
  "$BUILD/fuzz/fuzz_$t" -seconds="$SECONDS_EACH" -artifact_prefix="$art/" >"$art/log" 2>&1 &
  names[$!]=$t
done
while [[ ${#names[@]} -gt 0 ]]; do reap; done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "CRASHED: ${failed[*]} (inputs under $BUILD/fuzz-artifacts/)" >&2
  exit 1
fi
echo "all ${#TARGETS[@]} targets ran ${SECONDS_EACH}s without a crash"
