#!/usr/bin/python3
"""A camera that misbehaves on cue, for the daemon tests: it speaks just
enough RTSP to reach the failure it is told to show.

    scripted_camera.py --mode play-refused|escape-reason|silent|backwards

play-refused   answers OPTIONS, DESCRIBE (with valid parameter sets) and
               SETUP, then refuses PLAY with 454 Session Not Found
escape-reason  refuses DESCRIBE with a reason phrase and a header value
               that carry terminal control bytes (ESC, BEL, CR)
silent         accepts connections and never answers
backwards      plays over TCP, then sends key frames whose timestamps each
               step back 120 ms: every packet arrives, no picture can be
               placed after the one before it

Once bound it prints "listening rtsp://127.0.0.1:PORT/stream" on stdout and
serves until SIGTERM. Every request line it receives goes to stderr.
"""

import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SDP = (
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=scripted\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LADdkBQfsBEAAAAwAQAAADAyDxQqSA,aMuDyyA=\r\n"
    "a=control:trackID=0\r\n"
)


def read_request(f):
    """The request line and headers of one request, or None at EOF."""
    line = f.readline()
    if not line:
        return None
    headers = {}
    while True:
        h = f.readline()
        if not h or h in (b"\r\n", b"\n"):
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or 0)
    if length:
        f.read(length)
    return line.decode("latin-1").strip(), headers


# Replies and media share the connection; whole messages only.
SEND_LOCK = threading.Lock()


def key_frames():
    """Access units of a small all-key-frame clip, each a list of NAL units."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "clip.h264")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                        "-frames:v", "25", "-c:v", "libx264", "-profile:v", "baseline", "-g", "1",
                        "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", path],
                       check=True)
        data = open(path, "rb").read()
    units = [u for u in re.split(b"\x00\x00\x00\x01|\x00\x00\x01", data) if u]
    frames, current = [], []
    for u in units:
        current.append(u)
        if u[0] & 0x1F == 5:
            frames.append(current)
            current = []
    return frames


def stream_backwards(conn, frames):
    """RTP over the RTSP connection: key frames with falling timestamps."""
    seq, ts = 0, 0x40000000
    while True:
        for au in frames:
            for i, nalu in enumerate(au):
                marker = 0x80 if i == len(au) - 1 else 0
                rtp = struct.pack("!BBHII", 0x80, marker | 96, seq & 0xFFFF, ts & 0xFFFFFFFF, 0x1234) + nalu
                with SEND_LOCK:
                    conn.sendall(b"$\x00" + struct.pack("!H", len(rtp)) + rtp)
                seq += 1
            ts -= 3 * 3600  # 120 ms back, less than any clock jump
            time.sleep(0.04)


def reply(conn, status, cseq, extra=b"", body=b""):
    head = b"RTSP/1.0 " + status + b"\r\nCSeq: " + cseq.encode() + b"\r\n" + extra
    if body:
        head += b"Content-Length: " + str(len(body)).encode() + b"\r\n"
    with SEND_LOCK:
        conn.sendall(head + b"\r\n" + body)


def serve(conn, mode, frames):
    f = conn.makefile("rb")
    try:
        while True:
            req = read_request(f)
            if req is None:
                return
            line, headers = req
            print(line, file=sys.stderr, flush=True)
            method = line.split(" ", 1)[0]
            cseq = headers.get("cseq", "0")
            if method == "OPTIONS":
                reply(conn, b"200 OK", cseq, b"Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")
            elif method == "DESCRIBE" and mode == "escape-reason":
                reply(conn, b"503 Busy\x1b[2J\x1b]0;owned\x07\rnow", cseq, b"Retry-After: \x1b[31m9\r\n")
            elif method == "DESCRIBE":
                reply(conn, b"200 OK", cseq, b"Content-Type: application/sdp\r\nContent-Base: "
                      + line.split(" ")[1].encode() + b"/\r\n", SDP.encode())
            elif method == "SETUP":
                transport = headers.get("transport", "")
                reply(conn, b"200 OK", cseq, b"Session: 12345678;timeout=60\r\nTransport: "
                      + transport.encode() + b"\r\n")
            elif method == "PLAY" and mode == "backwards":
                reply(conn, b"200 OK", cseq, b"Session: 12345678\r\n")
                threading.Thread(target=stream_backwards, args=(conn, frames), daemon=True).start()
            elif method == "PLAY":
                reply(conn, b"454 Session Not Found", cseq)
            elif method == "TEARDOWN":
                reply(conn, b"200 OK", cseq)
                return
            else:
                reply(conn, b"501 Not Implemented", cseq)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mode", required=True, choices=["play-refused", "escape-reason", "silent", "backwards"])
    a = p.parse_args()
    frames = key_frames() if a.mode == "backwards" else []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(f"listening rtsp://127.0.0.1:{srv.getsockname()[1]}/stream", flush=True)
    held = []
    while True:
        conn, _ = srv.accept()
        if a.mode == "silent":
            held.append(conn)  # kept open, never read, never answered
            continue
        threading.Thread(target=serve, args=(conn, a.mode, frames), daemon=True).start()


if __name__ == "__main__":
    main()
