# Sourced by the run scripts: configures the benchmark build folder (again,
# so that a new benchmark folder is picked up) and builds the named targets,
# showing the compiler's output only when the build fails.
BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BENCH_BUILD="${BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}"

build_targets() {
  local log launcher=()
  log="$(mktemp)"
  # ccache as scripts/build uses it, so that a worktree's benchmark build
  # shares its hits with the other builds.
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$BENCH_ROOT}"
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if ! cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
       >"$log" 2>&1 ||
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

# The program sizes its connection caps from its open-file limit, which it
# raises to the hard one, and a crowd of clients needs a descriptor each:
# stops when the hard limit is below `$1`.
require_open_files() {
  local hard
  hard="$(ulimit -Hn)"
  if [[ "$hard" != unlimited ]] && ((hard < $1)); then
    echo "the hard open-file limit is $hard; this benchmark needs $1 (ulimit -Hn $1 as root)" >&2
    exit 2
  fi
}
