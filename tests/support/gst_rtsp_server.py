#!/usr/bin/python3
"""A camera nobody here wrote: the GStreamer RTSP server streaming a live
test picture, for interoperability tests. Run it with /usr/bin/python3, which
sees python3-gi.

    gst_rtsp_server.py [--fps N] [--size WxH] [--path /stream]
                       [--digest USER:PASS] [--h265] [--tls CERT KEY]
                       [--no-sprop] [--audio aac|latm|pcma|pcmu|opus]
                       [--refuse-audio-setup]

Once bound it prints "listening rtsp://127.0.0.1:PORT/PATH" on stdout
("rtsps://" with --tls, where the port speaks RTSP inside TLS) and serves
until SIGINT or SIGTERM. With --no-sprop it also prints "sprop-parameter-sets
removed" whenever it takes them out of the media's caps. With --audio a
second media sends a tone in that codec, from the same pipeline clock as
the picture, so that both streams' sender reports share one wall clock.
With --refuse-audio-setup the SETUP of that media is answered 453, as a
camera short of bandwidth for its sound would.
"""

import argparse
import re
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--size", default="320x240", help="WxH")
    p.add_argument("--path", default="/stream")
    p.add_argument("--port", type=int, default=0, help="a fixed port, so a camera can come back where it was")
    p.add_argument("--digest", metavar="USER:PASS", help="require Digest authentication")
    p.add_argument("--h265", action="store_true", help="offer H.265 instead of H.264")
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="serve RTSP over TLS with this PEM pair")
    p.add_argument("--no-sprop", action="store_true",
                   help="leave sprop-parameter-sets out of the description: the parameter sets come in the stream only")
    p.add_argument("--audio", choices=sorted(AUDIO), help="send a tone beside the picture in this codec")
    p.add_argument("--refuse-audio-setup", action="store_true", help="answer the audio media's SETUP with 453")
    a = p.parse_args()
    try:
        a.width, a.height = (int(v) for v in a.size.split("x"))
    except ValueError:
        p.error("--size must be WxH")
    if a.fps <= 0:
        p.error("--fps must be positive")
    if a.digest is not None and ":" not in a.digest:
        p.error("--digest must be USER:PASS")
    if not a.path.startswith("/"):
        a.path = "/" + a.path
    return a


# Rate and channels of the raw tone, and the encoder with its payloader.
AUDIO = {
    "aac": (48000, 1, "avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97"),
    "latm": (48000, 1, "avenc_aac ! aacparse ! rtpmp4apay name=pay1 pt=97"),
    "pcma": (8000, 1, "alawenc ! rtppcmapay name=pay1"),
    "pcmu": (8000, 1, "mulawenc ! rtppcmupay name=pay1"),
    "opus": (48000, 2, "opusenc ! rtpopuspay name=pay1 pt=97"),
}


def audio_branch(codec):
    rate, channels, enc = AUDIO[codec]
    # 20 ms buffers, as a camera packetises its sound; the default of 1024
    # samples would hold G.711 back 128 ms.
    return (f" audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer={rate // 50} ! "
            f"audioconvert ! audioresample ! audio/x-raw,rate={rate},channels={channels} ! {enc}")


def launch_line(a):
    src = (
        f"videotestsrc is-live=true pattern=ball ! "
        f"video/x-raw,width={a.width},height={a.height},framerate={a.fps}/1,format=I420 ! "
        f"timeoverlay ! "
    )
    if a.h265:
        enc = (f"x265enc tune=zerolatency speed-preset=ultrafast key-int-max={a.fps} ! "
               f"rtph265pay name=pay0 pt=96 config-interval=-1")
    else:
        enc = (f"x264enc tune=zerolatency speed-preset=ultrafast key-int-max={a.fps} ! "
               f"video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1")
    audio = audio_branch(a.audio) if a.audio else ""
    return f"( {src}{enc}{audio} )"


def strip_sprop(pad, info):
    """Many cameras describe H.264 without sprop-parameter-sets and send the
    parameter sets only before each IDR. The payloader already repeats them
    in the stream (config-interval=-1); the description is made from the
    caps that leave the media, so the field goes from every caps event."""
    event = info.get_event()
    if event.type != Gst.EventType.CAPS:
        return Gst.PadProbeReturn.OK
    text = event.parse_caps().to_string()
    stripped = re.sub(r', sprop-(?:parameter-sets|vps|sps|pps)=\(string\)(?:"(?:[^"\\]|\\.)*"|[^,]*)', "", text)
    if stripped == text:
        return Gst.PadProbeReturn.OK
    # Structures reach Python as copies, so the caps are rebuilt from text.
    pad.push_event(Gst.Event.new_caps(Gst.Caps.from_string(stripped)))
    # Tests look for this line to know the description really lacks them.
    print("sprop-parameter-sets removed", flush=True)
    return Gst.PadProbeReturn.DROP


def main():
    a = parse_args()
    Gst.init(None)
    # timeoverlay needs pango (gstreamer1.0-x); without it the picture is
    # plain, which serves the tests as well.
    if Gst.ElementFactory.find("timeoverlay") is None:
        global launch_line
        plain = launch_line
        launch_line = lambda args: plain(args).replace("timeoverlay ! ", "")  # noqa: E731

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(a))
    factory.set_shared(True)
    if a.no_sprop:
        def configure(_factory, media):
            pay = media.get_element().get_by_name("pay0")
            pay.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, strip_sprop)
        factory.connect("media-configure", configure)

    if a.digest is not None or a.tls is not None:
        # The server only does TLS through its auth object, which then also
        # guards the factory: without digest every client gets the role.
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        if a.digest is not None:
            user, password = a.digest.split(":", 1)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(user, password, token)
        else:
            auth.set_default_token(token)
        if a.tls is not None:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(a.tls[0], a.tls[1]))
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        permissions.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(permissions)

    if a.refuse_audio_setup:
        def refuse(_client, ctx):
            # The audio media's control is the second stream's.
            if ctx.uri.abspath.endswith("stream=1"):
                return GstRtsp.RTSPStatusCode.NOT_ENOUGH_BANDWIDTH
            return GstRtsp.RTSPStatusCode.OK
        server.connect("client-connected", lambda _server, client: client.connect("pre-setup-request", refuse))

    server.get_mount_points().add_factory(a.path, factory)
    if server.attach(None) == 0:
        print("gst_rtsp_server.py: cannot attach the server", file=sys.stderr)
        return 1
    scheme = "rtsps" if a.tls is not None else "rtsp"
    print(f"listening {scheme}://127.0.0.1:{server.get_bound_port()}{a.path}", flush=True)

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
