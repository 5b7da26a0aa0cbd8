#!/usr/bin/env python3
"""Viewers of corvalent-serve on loopback: server CPU per viewer-second and
memory per viewer, for TCP (interleaved) and UDP viewers.

Starts build/bin/corvalent-serve on a free port, connects N light viewers
(one asyncio process: DESCRIBE, SETUP both tracks, PLAY, then drain), waits
for them to settle, samples the server's CPU time (/proc/PID/stat) and resident
memory over a window, and prints one row per (transport, N).

Usage: Bench/serve_viewers.py [--bin build/bin/corvalent-serve] [--counts 10,100,500]
                              [--seconds 10] [--transports tcp,udp]
"""
import argparse, asyncio, os, re, socket, subprocess, sys, time

def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def proc_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0

class Viewer:
    def __init__(self, url, transport):
        self.url, self.transport, self.bytes, self.socks = url, transport, 0, []

    async def request(self, reader, writer, text):
        writer.write(text.encode())
        await writer.drain()
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = await reader.read(1)
            if not chunk:
                raise ConnectionError("closed")
            if head == b"" and chunk == b"$":  # media before the reply: skip the frame
                hdr = await reader.readexactly(3)
                await reader.readexactly(int.from_bytes(hdr[1:3], "big"))
                continue
            head += chunk
        m = re.search(rb"Content-Length: (\d+)", head)
        if m:
            await reader.readexactly(int(m.group(1)))
        return head.decode(errors="replace")

    async def run(self, host, port, ready):
        reader, writer = await asyncio.open_connection(host, port)
        cseq = 1
        await self.request(reader, writer, f"DESCRIBE {self.url} RTSP/1.0\r\nCSeq: {cseq}\r\n\r\n")
        session = None
        loop = asyncio.get_running_loop()
        for track in (0, 1):
            cseq += 1
            if self.transport == "tcp":
                tr = f"RTP/AVP/TCP;unicast;interleaved={2 * track}-{2 * track + 1}"
            else:
                pair = []
                for _ in range(2):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                    s.bind(("127.0.0.1", 0))
                    s.setblocking(False)
                    pair.append(s)
                self.socks += pair
                tr = f"RTP/AVP;unicast;client_port={pair[0].getsockname()[1]}-{pair[1].getsockname()[1]}"
            sess = f"Session: {session}\r\n" if session else ""
            reply = await self.request(reader, writer,
                                       f"SETUP {self.url}/trackID={track} RTSP/1.0\r\nCSeq: {cseq}\r\n{sess}Transport: {tr}\r\n\r\n")
            session = re.search(r"Session: ([0-9A-Fa-f]+)", reply).group(1)
        cseq += 1
        await self.request(reader, writer, f"PLAY {self.url} RTSP/1.0\r\nCSeq: {cseq}\r\nSession: {session}\r\n\r\n")
        ready.release()
        for s in self.socks:
            loop.add_reader(s.fileno(), self.drain_udp, s)
        while True:
            data = await reader.read(65536)
            if not data:
                return
            self.bytes += len(data)

    def drain_udp(self, s):
        try:
            while True:
                self.bytes += len(s.recv(65536))
        except BlockingIOError:
            pass

async def measure(args, transport, count):
    out = open(os.devnull, "w")
    server = subprocess.Popen([args.bin, "--port", "0", "--quiet", "--table", "0", "--max-clients", str(count + 10)],
                              stdout=subprocess.PIPE, stderr=out, text=True)
    line = server.stdout.readline()
    m = re.search(r"rtsp://127\.0\.0\.1:(\d+)/(\S+)", line)
    port, url = int(m.group(1)), f"rtsp://127.0.0.1:{m.group(1)}/{m.group(2)}"
    time.sleep(0.3)
    rss0 = proc_rss(server.pid)
    ready = asyncio.Semaphore(0)
    viewers = [Viewer(url, transport) for _ in range(count)]
    tasks = [asyncio.create_task(v.run("127.0.0.1", port, ready)) for v in viewers]
    for _ in range(count):
        await ready.acquire()
    await asyncio.sleep(2)  # settle
    cpu0, t0, bytes0 = proc_cpu(server.pid), time.time(), sum(v.bytes for v in viewers)
    await asyncio.sleep(args.seconds)
    cpu1, t1, bytes1 = proc_cpu(server.pid), time.time(), sum(v.bytes for v in viewers)
    rss1 = proc_rss(server.pid)
    for t in tasks:
        t.cancel()
    server.terminate()
    server.wait(timeout=20)
    wall = t1 - t0
    cpu = cpu1 - cpu0
    print(f"{transport:4} {count:5} viewers: server CPU {100 * cpu / wall:6.1f}% of a core, "
          f"{1e6 * cpu / (wall * count):7.1f} us CPU per viewer-second, "
          f"memory {(rss1 - rss0) / count / 1024:7.1f} KiB per viewer (RSS {rss1 / 1048576:.1f} MiB), "
          f"received {8 * (bytes1 - bytes0) / wall / count / 1000:6.1f} kbit/s per viewer", flush=True)

def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default="build/bin/corvalent-serve")
    p.add_argument("--counts", default="10,100,500")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--transports", default="tcp,udp")
    args = p.parse_args()
    for transport in args.transports.split(","):
        for count in (int(c) for c in args.counts.split(",")):
            asyncio.run(measure(args, transport, count))

if __name__ == "__main__":
    main()
