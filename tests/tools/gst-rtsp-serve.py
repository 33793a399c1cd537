#!/usr/bin/env python3
"""GStreamer's RTSP server as a source for the relays: serves Matroska files
(H.264 and AAC) as rtsp://ADDRESS:PORT/NAME, live, each client from the
file's start. H.264 goes out as the file has it: parameter sets in the SDP
(sprop-parameter-sets), in band only where the file carries them.

usage: gst-rtsp-serve.py ADDRESS PORT FILE...   (NAME is the file's name)
Prints "ready" once it listens; ends on SIGTERM or SIGINT."""
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    address, port, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service(port)
    mounts = server.get_mount_points()
    for path in files:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( filesrc location=%s ! matroskademux name=d "
                           "d.video_0 ! queue ! rtph264pay name=pay0 pt=96 config-interval=0 "
                           "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )" % path)
        mounts.add_factory("/" + os.path.basename(path), factory)
    if server.attach(None) == 0:
        sys.exit("gst-rtsp-serve: cannot listen on %s:%s" % (address, port))
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
