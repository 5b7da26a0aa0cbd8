#!/usr/bin/env bash
# The streaming demo: serves the bundled sample with corvalent-serve, plays it
# a few seconds with ffmpeg over TCP and over UDP (when ffmpeg is installed),
# shows what each client received, then keeps serving until Ctrl-C.
# Usage: Examples/serve/demo.sh [BIN_DIR] [PORT]
set -uo pipefail
BIN=${1:-build/bin}
PORT=${2:-8554}
SAMPLE="$(cd "$(dirname "$0")/.." && pwd)/sample"
WORK=$(mktemp -d /tmp/corvalent-serve-demo-XXXXXX)
SERVER=""
TAIL=""
cleanup() {
  [ -n "$TAIL" ] && kill "$TAIL" 2>/dev/null
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; exit 0' INT TERM

"$BIN/corvalent-serve" --port "$PORT" --table 10 --record-dir "$WORK" >"$WORK/serve.out" 2>"$WORK/serve.err" &
SERVER=$!
URL=""
for _ in $(seq 100); do
  URL=$(grep -ao 'rtsp://[0-9.]*:[0-9]*/[A-Za-z0-9_-]*' "$WORK/serve.out" | head -1)
  [ -n "$URL" ] && break
  kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/serve.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$URL" ] || { echo "corvalent-serve did not start" >&2; exit 1; }
echo "serving $URL"

if command -v ffmpeg >/dev/null; then
  for t in tcp udp; do
    timeout -k 3 30 ffmpeg -nostdin -v error -y -rtsp_transport $t -i "$URL" \
      -map 0:v -c copy -t 5 -f h264 "$WORK/$t.h264" -map 0:a -c copy -t 5 -f adts "$WORK/$t.aac" 2>"$WORK/$t.log"
    rc=$?
    v=$(ffmpeg -nostdin -v error -i "$WORK/$t.h264" -f framemd5 - 2>/dev/null | grep -v '^#' | awk -F, '{print $NF}')
    a=$(ffmpeg -nostdin -v error -i "$WORK/$t.aac" -f framemd5 - 2>/dev/null | grep -vc '^#')
    nv=$(printf '%s\n' "$v" | grep -c .)
    bytes=$(( $(stat -c %s "$WORK/$t.h264" 2>/dev/null || echo 0) + $(stat -c %s "$WORK/$t.aac" 2>/dev/null || echo 0) ))
    # Every received picture must be one of the sample's, in the sample's order.
    check=$(python3 -c '
import subprocess, sys
def hashes(p):
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", p, "-f", "framemd5", "-"], capture_output=True, text=True).stdout
    return [l.rsplit(",", 1)[1].strip() for l in out.splitlines() if l and not l.startswith("#")]
ref, got = hashes(sys.argv[1]), hashes(sys.argv[2])
ok = bool(got) and any(all(got[i] == ref[(s + i) % len(ref)] for i in range(len(got))) for s in range(len(ref)))
print("decoded pictures match the sample" if ok else "DECODED PICTURES DIFFER FROM THE SAMPLE")
' "$SAMPLE/sample.h264" "$WORK/$t.h264" 2>/dev/null || echo "decode check skipped (python3 missing)")
    printf '  ffmpeg over %s: exit %d, %d pictures, %d audio frames, %d bytes; %s\n' "$t" "$rc" "$nv" "$a" "$bytes" "$check"
  done
else
  echo "  (ffmpeg not installed: no playback check)"
fi
echo
echo "still serving: try  ffplay $URL   (or: ffplay -rtsp_transport tcp $URL); Ctrl-C ends"
tail -n +1 -f "$WORK/serve.out" &
TAIL=$!
wait "$SERVER"
kill "$TAIL" 2>/dev/null
