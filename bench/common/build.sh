# Sourced by the run scripts: configures the benchmark build folder (again,
# so that a new benchmark folder is picked up) and builds the named targets,
# showing the compiler's output only when the build fails.
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BENCH_BUILD="${BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}"

build_targets() {
  local log
  log="$(mktemp)"
  if ! cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 ||
     ! cmake --build "$BENCH_BUILD" -j2 --target "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "build of $* failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# The machine is shared: every report says how busy it was when it started.
print_machine_load() {
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
}
