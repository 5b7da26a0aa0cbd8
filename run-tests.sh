#!/usr/bin/env bash
# Installs what is missing, builds and runs every test stage:
#   1. normal build + ctest
#   2. clang build of the library and tests with the thread-safety analysis as errors (compile only)
#   3. AddressSanitizer + UndefinedBehaviorSanitizer build + ctest
#   4. ThreadSanitizer build of the thread-sensitive tests
#   5. each libFuzzer target for a short bounded time on its seed corpus (several at once)
#   6. each benchmark briefly
# Usage: ./run-tests.sh [--quick]   (--quick: stage 1 only)
#        ./run-tests.sh --demo      (install, build, run the corvalent-convert demo, then serve the sample
#                                    with corvalent-serve, checked with ffmpeg, until Ctrl-C)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)
QUICK=0
DEMO=0
[ "${1:-}" = "--quick" ] && QUICK=1
[ "${1:-}" = "--demo" ] && DEMO=1

PACKAGES=(cmake ninja-build g++ clang pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  libjsoncpp-dev libfuzzer-14-dev libclang-rt-14-dev zlib1g-dev openssl ffmpeg tshark libsrtp2-dev
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav tstools
  libgstreamer-plugins-base1.0-dev python3)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = "0" ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing packages: ${missing[*]}"
    echo "install them with: sudo apt-get install ${missing[*]}"
    exit 1
  fi
fi

stage() { echo; echo "== $*"; }

stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
if [ $DEMO = 1 ]; then
  stage "demo"
  build/bin/corvalent-convert
  stage "streaming demo"
  exec Examples/serve/demo.sh build/bin "${DEMO_PORT:-8554}"
fi
stage "tests"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 300
[ $QUICK = 1 ] && exit 0

stage "thread-safety analysis (clang, compile only)"
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVALENT_THREAD_SAFETY=ON \
  -DCORVALENT_BENCH=OFF >/dev/null
ninja -C build-tsa

stage "build with AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVALENT_SANITIZE=ON -DCORVALENT_BENCH=OFF >/dev/null
ninja -C build-asan
stage "tests under ASan + UBSan"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600

stage "build with ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVALENT_TSAN=ON -DCORVALENT_BENCH=OFF >/dev/null
TSAN_TESTS=()
while read -r t; do [ -f "Tests/$t.cpp" ] && TSAN_TESTS+=("$t"); done < Tests/tsan_tests.txt
ninja -C build-tsan "${TSAN_TESTS[@]}"
stage "thread-sensitive tests under TSan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600 -L "$(IFS='|'; echo "${TSAN_TESTS[*]}")"

stage "fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVALENT_FUZZ=ON \
  -DCORVALENT_TESTS=OFF -DCORVALENT_BENCH=OFF >/dev/null
ninja -C build-fuzz
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
# Each target is one process on one core: run several at once.
FUZZ_PARALLEL=${FUZZ_PARALLEL:-$(( JOBS > 3 ? JOBS / 2 : 1 ))}
rm -f build-fuzz/*.failed
fuzz_one() {
  local bin=$1 name corpus
  name=$(basename "$bin"); name=${name#fuzz_}
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "Fuzz/corpus/$name" ] && cp -r "Fuzz/corpus/$name/." "$corpus/"
  echo "-- $name (${FUZZ_SECONDS}s)"
  ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=0 -close_fd_mask=3 "$corpus" > "build-fuzz/$name.log" 2>&1 || touch "build-fuzz/$name.failed"
}
for bin in build-fuzz/bin/fuzz_*; do
  [ -x "$bin" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_PARALLEL" ]; do wait -n || true; done
  fuzz_one "$bin" &
done
wait
fuzz_failed=0
for f in build-fuzz/*.failed; do
  [ -e "$f" ] || continue
  name=$(basename "$f" .failed)
  tail -50 "build-fuzz/$name.log"; echo "fuzz target $name failed"; fuzz_failed=1
done
[ $fuzz_failed = 0 ] || exit 1

stage "benchmarks (brief)"
for bin in build/bin/bench_*; do
  [ -x "$bin" ] || continue
  echo "-- $(basename "$bin")"
  "$bin" --benchmark_min_time=0.01 --benchmark_counters_tabular=true
done
echo "-- demo_vs_ffmpeg" && Bench/demo_vs_ffmpeg.sh --brief

echo
echo "all stages passed"
