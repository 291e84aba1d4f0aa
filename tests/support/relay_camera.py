#!/usr/bin/python3
"""A camera that ffmpeg publishes to, for interoperability tests: an RTSP
server that takes one publisher (ANNOUNCE, SETUP with mode=record over TCP,
RECORD) and relays its RTP and RTCP to any number of players, over TCP
interleaved or UDP unicast. It knows no codec: the publisher's description
and packets go out as they came.

    relay_camera.py [-- FFMPEG_ARGS...]

With FFMPEG_ARGS it runs ffmpeg with them (input and codec options) and
"-f rtsp -rtsp_transport tcp rtsp://127.0.0.1:PORT/stream", and prints
"listening rtsp://127.0.0.1:PORT/stream" on stdout once that publisher has
sent RECORD, so a test that waits for the line may play at once; it exits 1
when ffmpeg ends before. Without them it prints the line once bound and
waits for a publisher from outside; until one records, DESCRIBE is answered
404 and players retry.

Players see media N under the control "trackID=N". When the publisher goes,
its players are disconnected and DESCRIBE is 404 again. Serves until SIGINT
or SIGTERM, which also stop ffmpeg. Request lines go to stderr.
"""

import asyncio
import ctypes
import re
import secrets
import signal
import socket
import struct
import sys

PATH = "/stream"
# A player that falls this far behind loses packets rather than holding
# the publisher up.
MAX_BACKLOG = 4 << 20


class Player:
    def __init__(self, writer):
        self.writer = writer
        self.tracks = {}  # media index -> ("tcp", rtp channel, rtcp channel) or ("udp", rtp, rtcp, address)
        self.playing = False

    def send(self, index, rtcp, packet):
        track = self.tracks.get(index)
        if track is None:
            return
        if track[0] == "tcp":
            if self.writer.transport.get_write_buffer_size() < MAX_BACKLOG:
                self.writer.write(b"$" + bytes([track[2 if rtcp else 1]]) + struct.pack("!H", len(packet)) + packet)
        else:
            _, rtp, rtcp_out, (host, rtp_port, rtcp_port) = track
            if rtcp:
                rtcp_out.sendto(packet, (host, rtcp_port))
            else:
                rtp.sendto(packet, (host, rtp_port))

    def close(self):
        for track in self.tracks.values():
            if track[0] == "udp":
                track[1].close()
                track[2].close()
        self.tracks.clear()
        self.writer.close()


class Relay:
    def __init__(self):
        self.publisher = None  # the writer of the publishing connection
        self.pending_sdp = None  # announced, not yet recording
        self.sdp = None  # set once the publisher records
        self.controls = []  # the publisher's control of each media
        self.channels = {}  # publisher's channel -> (media index, is RTCP)
        self.last = {}  # media index -> (sequence number, timestamp) of its latest RTP packet
        self.players = set()
        self.recording = asyncio.Event()

    def relay(self, channel, packet):
        where = self.channels.get(channel)
        if where is None:
            return
        index, rtcp = where
        if not rtcp and len(packet) >= 12:
            self.last[index] = struct.unpack("!HI", packet[2:8])
        for p in self.players:
            if p.playing:
                p.send(index, rtcp, packet)

    def publisher_gone(self):
        print("publisher gone", file=sys.stderr, flush=True)
        self.publisher, self.pending_sdp, self.sdp = None, None, None
        self.controls, self.channels, self.last = [], {}, {}
        for p in list(self.players):
            p.close()
        self.players.clear()


def media_controls(sdp):
    controls = []
    for line in sdp.splitlines():
        if line.startswith("m="):
            controls.append(None)
        elif line.startswith("a=control:") and controls:
            controls[-1] = line[len("a=control:"):].strip()
    return controls


def player_sdp(sdp):
    """The publisher's description with each media's control replaced by
    one the relay recognises in a player's SETUP."""
    out, media = [], 0
    for line in sdp.splitlines():
        if line and not line.startswith("a=control:"):
            out.append(line)
        if line.startswith("m="):
            out.append(f"a=control:trackID={media}")
            media += 1
    return "\r\n".join(out) + "\r\n"


def udp_pair():
    """Two UDP sockets on consecutive ports, the first even."""
    for _ in range(100):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        port = rtp.getsockname()[1]
        if port % 2 == 0:
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind(("127.0.0.1", port + 1))
                return rtp, rtcp
            except OSError:
                rtcp.close()
        rtp.close()
    raise OSError("no free UDP port pair")


async def read_message(reader):
    """("frame", channel, payload) or ("request", line, headers, body)."""
    while True:
        first = await reader.readexactly(1)
        if first == b"$":
            channel, length = struct.unpack("!BH", await reader.readexactly(3))
            return "frame", channel, await reader.readexactly(length)
        line = (first + await reader.readline()).decode("latin-1").strip()
        if line:
            break
    headers = {}
    while True:
        h = (await reader.readline()).decode("latin-1")
        if h in ("", "\r\n", "\n"):
            break
        name, _, value = h.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0") or 0))
    return "request", line, headers, body


def reply(writer, status, cseq, headers=(), body=b""):
    head = f"RTSP/1.0 {status}\r\nCSeq: {cseq}\r\n" + "".join(f"{h}\r\n" for h in headers)
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    writer.write((head + "\r\n").encode() + body)


async def serve(relay, port, reader, writer):
    session = secrets.token_hex(8)
    player = None
    base = f"rtsp://127.0.0.1:{port}{PATH}/"
    try:
        while True:
            msg = await read_message(reader)
            if msg[0] == "frame":
                if writer is relay.publisher:
                    relay.relay(msg[1], msg[2])
                continue  # a player's receiver reports
            _, line, headers, body = msg
            print(line, file=sys.stderr, flush=True)
            method, uri = (line.split(" ") + [""])[:2]
            cseq = headers.get("cseq", "0")
            transport = headers.get("transport", "")
            sess = f"Session: {session};timeout=60"
            if method == "OPTIONS":
                reply(writer, "200 OK", cseq, ["Public: OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, "
                                               "GET_PARAMETER, TEARDOWN"])
            elif method == "ANNOUNCE":
                if relay.publisher is not None and relay.publisher is not writer:
                    reply(writer, "455 Method Not Valid in This State", cseq)
                    continue
                relay.publisher = writer
                relay.controls = media_controls(body.decode("latin-1"))
                relay.pending_sdp = body.decode("latin-1")
                reply(writer, "200 OK", cseq)
            elif method == "SETUP" and writer is relay.publisher:
                m = re.search(r"interleaved=(\d+)-(\d+)", transport)
                if not m:
                    reply(writer, "461 Unsupported Transport", cseq)
                    continue
                # By the control the publisher gave the media, else in the order of its SETUPs.
                done = {i for i, _ in relay.channels.values()}
                index = next((i for i, c in enumerate(relay.controls) if c and uri.endswith(c)),
                             next((i for i in range(len(relay.controls)) if i not in done), None))
                if index is None:
                    reply(writer, "404 Not Found", cseq)
                    continue
                relay.channels[int(m[1])] = (index, False)
                relay.channels[int(m[2])] = (index, True)
                reply(writer, "200 OK", cseq, [sess, f"Transport: {transport}"])
            elif method == "RECORD" and writer is relay.publisher:
                relay.sdp = relay.pending_sdp
                reply(writer, "200 OK", cseq, [sess])
                relay.recording.set()
            elif relay.sdp is None and method in ("DESCRIBE", "SETUP", "PLAY"):
                reply(writer, "404 Not Found", cseq)
            elif method == "DESCRIBE":
                reply(writer, "200 OK", cseq, ["Content-Type: application/sdp", f"Content-Base: {base}"],
                      player_sdp(relay.sdp).encode())
            elif method == "SETUP":
                m = re.search(r"trackID=(\d+)", uri)
                if not m or int(m[1]) >= len(relay.controls):
                    reply(writer, "404 Not Found", cseq)
                    continue
                index = int(m[1])
                if player is None:
                    player = Player(writer)
                    relay.players.add(player)
                tcp = re.search(r"interleaved=(\d+)-(\d+)", transport)
                udp = re.search(r"client_port=(\d+)-(\d+)", transport)
                if tcp or "/TCP" in transport.upper():
                    ch = (int(tcp[1]), int(tcp[2])) if tcp else (2 * index, 2 * index + 1)
                    player.tracks[index] = ("tcp", ch[0], ch[1])
                    answer = f"RTP/AVP/TCP;unicast;interleaved={ch[0]}-{ch[1]}"
                elif udp:
                    rtp, rtcp = udp_pair()
                    loop = asyncio.get_running_loop()
                    # Endpoints so that the player's receiver reports are read and dropped.
                    rtp_t, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, sock=rtp)
                    rtcp_t, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol, sock=rtcp)
                    host = writer.get_extra_info("peername")[0]
                    player.tracks[index] = ("udp", rtp_t, rtcp_t, (host, int(udp[1]), int(udp[2])))
                    server = rtp.getsockname()[1]
                    answer = f"RTP/AVP;unicast;client_port={udp[1]}-{udp[2]};server_port={server}-{server + 1}"
                else:
                    reply(writer, "461 Unsupported Transport", cseq)
                    continue
                reply(writer, "200 OK", cseq, [sess, f"Transport: {answer}"])
            elif method == "PLAY":
                if player is None or not player.tracks:
                    reply(writer, "455 Method Not Valid in This State", cseq)
                    continue
                # Live: the next packet of each media follows the latest one relayed.
                info = []
                for index in sorted(player.tracks):
                    seq, ts = relay.last.get(index, (0xFFFF, 0))
                    info.append(f"url={base}trackID={index};seq={(seq + 1) & 0xFFFF};rtptime={ts}")
                reply(writer, "200 OK", cseq, [sess, "Range: npt=0.000-", "RTP-Info: " + ",".join(info)])
                player.playing = True
            elif method == "GET_PARAMETER":
                reply(writer, "200 OK", cseq, [sess])
            elif method == "TEARDOWN":
                reply(writer, "200 OK", cseq, [sess])
                await writer.drain()
                break
            else:
                reply(writer, "501 Not Implemented", cseq)
            await writer.drain()
    except (asyncio.IncompleteReadError, OSError, ValueError):
        pass
    finally:
        if player is not None:
            relay.players.discard(player)
            player.close()
        if writer is relay.publisher:
            relay.publisher_gone()
        writer.close()


def die_with_parent():
    # ffmpeg would otherwise outlive a relay killed outright and keep publishing.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


async def main(argv):
    ffmpeg_args = argv[argv.index("--") + 1:] if "--" in argv else argv
    relay = Relay()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    port = 0
    server = await asyncio.start_server(lambda r, w: serve(relay, port, r, w), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    url = f"rtsp://127.0.0.1:{port}{PATH}"
    ffmpeg = None
    if ffmpeg_args:
        ffmpeg = await asyncio.create_subprocess_exec(
            "ffmpeg", "-nostdin", "-loglevel", "error", *ffmpeg_args, "-f", "rtsp", "-rtsp_transport", "tcp", url,
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL, preexec_fn=die_with_parent)
        recorded = asyncio.ensure_future(relay.recording.wait())
        exited = asyncio.ensure_future(ffmpeg.wait())
        stopped = asyncio.ensure_future(stop.wait())
        await asyncio.wait([recorded, exited, stopped], return_when=asyncio.FIRST_COMPLETED)
        if not recorded.done():
            if exited.done():
                print(f"relay_camera.py: ffmpeg ended ({ffmpeg.returncode}) before recording", file=sys.stderr)
            else:
                ffmpeg.terminate()
            return 1
    print(f"listening {url}", flush=True)
    await stop.wait()
    server.close()
    if ffmpeg is not None and ffmpeg.returncode is None:
        ffmpeg.terminate()
        try:
            await asyncio.wait_for(ffmpeg.wait(), 3)
        except asyncio.TimeoutError:
            ffmpeg.kill()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1:])))
