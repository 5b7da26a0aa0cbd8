#!/usr/bin/env bash
# Times the corvalent-convert demo beside `ffmpeg -c copy` on the same input:
# to TS (video + audio), PS (video only: ffmpeg's PS refuses AAC) and RTP
# (video only). Runs alternate between the two programs; the script prints the
# median wall time of each, their ratio, the median CPU time (user + system)
# and the peak RSS. It then checks that our peak RSS stays flat between a
# 10 s and a 240 s input.
#
# Usage: Bench/demo_vs_ffmpeg.sh [--brief] [--runs N] [--demo PATH] [--keep DIR]
#   --brief  short input, one run, no long-input check (what CI runs)
# Input: ffmpeg testsrc 1920x1080 at 25 fps, libx264 at 8 Mbit/s, and a sine in
# AAC, made once per run of the script.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO="$ROOT/build/bin/corvalent-convert"
RUNS=5
BRIEF=0
KEEP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --brief) BRIEF=1; RUNS=1 ;;
    --runs) RUNS="$2"; shift ;;
    --demo) DEMO="$2"; shift ;;
    --keep) KEEP="$2"; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for t in ffmpeg /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "demo_vs_ffmpeg: $t is missing, skipped"; exit 0; }
done
[ -x "$DEMO" ] || { echo "demo_vs_ffmpeg: $DEMO not built" >&2; exit 1; }

if [ -n "$KEEP" ]; then
  WORK="$KEEP"; mkdir -p "$WORK"
else
  WORK=$(mktemp -d /tmp/corvalent-bench-XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
fi
# Every outside program gets a time limit.
LIMIT=${BENCH_TIME_LIMIT:-600}
ff() { timeout -k 5 "$LIMIT" ffmpeg -nostdin -hide_banner -v error -y "$@"; }

make_input() {  # seconds size name
  local v="$WORK/$3.h264" a="$WORK/$3.aac"
  [ -s "$v" ] && [ -s "$a" ] && return 0
  ff -f lavfi -i "testsrc=size=$2:rate=25" -t "$1" -vf noise=c0s=14:allf=t -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 \
     -b:v 8M -maxrate 8M -bufsize 16M -g 50 -f h264 "$v"
  ff -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$1" -ac 2 -c:a aac -b:a 128k -f adts "$a"
}

# One timed run: prints "wall cpu rss_kb".
timed() {
  local log="$WORK/time.log"
  timeout -k 5 "$LIMIT" /usr/bin/time -f "%e %U %S %M" -o "$log" "$@" >/dev/null 2>"$WORK/run.err" || {
    echo "demo_vs_ffmpeg: failed: $*" >&2; cat "$WORK/run.err" >&2; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$log"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_cmd() {  # kind name audio?
  local args=(--video "$WORK/$2.h264" --fps 25 --quiet --to "$1" --out "$WORK/ours-$1")
  [ "$3" = 1 ] && args+=(--audio "$WORK/$2.aac")
  echo "$DEMO" "${args[@]}"
}
ffmpeg_cmd() {  # kind name
  local in=(-fflags +genpts -f h264 -framerate 25 -i "$WORK/$2.h264")
  case "$1" in
    ts) echo timeout -k 5 "$LIMIT" ffmpeg -nostdin -v error -y "${in[@]}" -i "$WORK/$2.aac" -map 0 -map 1 -c copy -f mpegts "$WORK/ff.ts" ;;
    ps) echo timeout -k 5 "$LIMIT" ffmpeg -nostdin -v error -y "${in[@]}" -c copy -f vob "$WORK/ff.ps" ;;
    rtp) echo timeout -k 5 "$LIMIT" ffmpeg -nostdin -v error -y "${in[@]}" -c copy -f rtp -pkt_size 1400 "$WORK/ff.rtp" ;;
  esac
}

compare() {  # kind name runs
  local kind=$1 name=$2 runs=$3 audio=0
  [ "$kind" = ts ] && audio=1
  : >"$WORK/o.txt"; : >"$WORK/f.txt"
  for ((i = 0; i < runs; ++i)); do
    # Alternate which goes first, so neither always meets a warm or cold cache.
    if ((i % 2)); then
      timed $(ffmpeg_cmd "$kind" "$name") >>"$WORK/f.txt"
      timed $(ours_cmd "$kind" "$name" $audio) >>"$WORK/o.txt"
    else
      timed $(ours_cmd "$kind" "$name" $audio) >>"$WORK/o.txt"
      timed $(ffmpeg_cmd "$kind" "$name") >>"$WORK/f.txt"
    fi
  done
  local ow oc om fw fc fm
  ow=$(cut -d' ' -f1 "$WORK/o.txt" | median); oc=$(cut -d' ' -f2 "$WORK/o.txt" | median)
  om=$(cut -d' ' -f3 "$WORK/o.txt" | sort -n | tail -1)
  fw=$(cut -d' ' -f1 "$WORK/f.txt" | median); fc=$(cut -d' ' -f2 "$WORK/f.txt" | median)
  fm=$(cut -d' ' -f3 "$WORK/f.txt" | sort -n | tail -1)
  awk -v k="$kind" -v ow="$ow" -v oc="$oc" -v om="$om" -v fw="$fw" -v fc="$fc" -v fm="$fm" 'BEGIN {
    r = fw > 0 ? ow / fw : 0
    printf "%-4s  ours %7.3f s (cpu %7.3f s, rss %6.1f MB)  ffmpeg %7.3f s (cpu %7.3f s, rss %6.1f MB)  ours/ffmpeg %.2f\n",
           k, ow, oc, om / 1024, fw, fc, fm / 1024, r }'
}

if [ $BRIEF = 1 ]; then
  make_input 2 640x360 clip
else
  make_input 60 1920x1080 clip
fi
echo "demo_vs_ffmpeg: $(du -h "$WORK/clip.h264" | cut -f1) video, $(du -h "$WORK/clip.aac" | cut -f1) audio, $RUNS runs each (median wall time)"
for kind in ts ps rtp; do compare "$kind" clip "$RUNS"; done

[ $BRIEF = 1 ] && exit 0
# Peak memory against input length: 10 s and 240 s (the 60 s clip four times;
# Annex-B and ADTS streams can be joined end to end).
make_input 10 1920x1080 short
for f in h264 aac; do cat "$WORK/clip.$f" "$WORK/clip.$f" "$WORK/clip.$f" "$WORK/clip.$f" >"$WORK/long.$f"; done
for name in short long; do
  read -r w c m < <(timed $(ours_cmd ts "$name" 1))
  awk -v n="$name" -v w="$w" -v m="$m" -v s="$(du -m "$WORK/$name.h264" | cut -f1)" \
    'BEGIN { printf "rss   %-5s input %4d MB video: ours %6.3f s, peak rss %6.1f MB\n", n, s, w, m / 1024 }'
done
