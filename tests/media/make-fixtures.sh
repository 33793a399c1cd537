#!/bin/sh
# Makes the small media fixtures the tests use, with the card root's ffmpeg,
# into $1 (default: build/media). Cached: a fixture that exists is kept.
# With "bench" as $2 it also makes the longer benchmark streams.
# Prints the fixture directory; says on standard error which fixture it makes
# (the first run takes about a minute).
set -eu
out=${1:-${QRD_BINARY_DIR:-build}/media}
mkdir -p "$out"
lock="$out/.lock"
exec 9>"$lock"
flock 9

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
make() { # make NAME ffmpeg-args...
  name=$1; shift
  [ -s "$out/$name" ] && return 0
  echo "media: making $name" >&2
  ff "$@" "$out/$name.tmp.${name##*.}" && mv "$out/$name.tmp.${name##*.}" "$out/$name"
}

video="-f lavfi -i testsrc2=size=320x240:rate=25:duration=4"
tone="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4"
tone51="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -filter_complex [0:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0"

make h264.h264          $video -c:v libx264 -profile:v main -g 25 -bf 0 -pix_fmt yuv420p -f h264
make h264-repeat.h264   $video -c:v libx264 -profile:v main -g 25 -bf 0 -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264
make aac.aac            $tone -c:a aac -b:a 128k -f adts
make mp2.mp2            $tone -c:a mp2 -b:a 192k -f mp2
make mp3-44k.mp3        -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:a libmp3lame -b:a 128k -f mp3
make ac3-stereo.ac3     $tone -ac 2 -c:a ac3 -b:a 192k -f ac3
make ac3-51.ac3         $tone51 -c:a ac3 -b:a 384k -f ac3
# AC-3 at the other two rates and with the LFE bit in each of its places:
# 1/0+LFE at 44.1 kHz (frame sizes alternate), 2/0+LFE at 32 kHz, 3/1+LFE.
make ac3-44k-mono-lfe.ac3 -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -af 'pan=FC+LFE|c0=c0|c1=c0' -c:a ac3 -b:a 96k -f ac3
make ac3-32k-21.ac3     -f lavfi -i sine=frequency=440:sample_rate=32000:duration=4 -af 'pan=2.1|c0=c0|c1=c0|c2=c0' -c:a ac3 -b:a 128k -f ac3
make ac3-41.ac3         $tone -af 'pan=4.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0' -c:a ac3 -b:a 320k -f ac3
make mp3-48k-stereo.mp3 $tone -ac 2 -c:a libmp3lame -b:a 160k -f mp3
make mp2-32k-mono.mp2   -f lavfi -i sine=frequency=440:sample_rate=32000:duration=4 -ac 1 -c:a mp2 -b:a 64k -f mp2
# The AC-3 as the codec's L16 stream carries it: IEC 61937 bursts in 16-bit
# little-endian words (ffmpeg's spdif muxer).
make ac3-stereo.spdif   -i "$out/ac3-stereo.ac3" -c copy -f spdif
# For live555MediaServer: H.264 and a codec the card does not take (Opus).
make h264-opus.mkv      $video $tone -map 0:v -map 1:a -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a libopus -b:a 64k -f matroska
make h264-aac.ts        $video $tone -map 0:v -map 1:a -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -b:a 128k -f mpegts

# Ten-second streams for servers that play them live (parameter sets with
# every key frame, as an encoder sends them).
video10="-f lavfi -i testsrc2=size=320x240:rate=25:duration=10"
tone10="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10"
make long-h264.h264     $video10 -c:v libx264 -profile:v main -g 25 -bf 0 -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264
make long-aac.aac       $tone10 -ac 2 -c:a aac -b:a 128k -f adts
make long-mp2.mp2       $tone10 -ac 2 -c:a mp2 -b:a 192k -f mp2
make long-ac3.ac3       $tone10 -ac 2 -c:a ac3 -b:a 192k -f ac3
# For live555MediaServer as a foreign source of the relays: H.264 and AAC in
# Matroska, muxed from the streams above so that the first key frame carries
# its parameter sets in band, as every later one does.
make long-h264-aac.mkv  -framerate 25 -i "$out/long-h264.h264" -i "$out/long-aac.aac" -map 0:v -map 1:a -c copy -f matroska
make long-h264-aac.ts   $video10 $tone10 -map 0:v -map 1:a -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -x264-params repeat-headers=1 -c:a aac -b:a 128k -f mpegts
# The codec's L16 audio: AC-3 frames in zero-padded bursts of 1536 stereo
# 16-bit samples (the PCM rate of 48 kHz stereo), as a WAV file whose
# samples a server sends in network order, so each sample is stored swapped.
if [ ! -s "$out/long-ac3-in-l16.wav" ]; then
  python3 - "$out/long-ac3.ac3" "$out/long-ac3-in-l16.wav.tmp" <<'PY'
import struct, sys
ac3 = open(sys.argv[1], 'rb').read()
frames, pos = [], 0
while pos + 6 <= len(ac3) and ac3[pos:pos + 2] == b'\x0b\x77':
    size = 768  # 192 kbit/s at 48 kHz
    frames.append(ac3[pos:pos + size])
    pos += size
data = bytearray()
for frame in frames:
    burst = bytearray(frame) + bytearray(6144 - len(frame))
    burst[0::2], burst[1::2] = burst[1::2], burst[0::2]
    data += burst
header = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 2, 48000, 192000, 4, 16)
open(sys.argv[2], 'wb').write(header + b'data' + struct.pack('<I', len(data)) + bytes(data))
PY
  mv "$out/long-ac3-in-l16.wav.tmp" "$out/long-ac3-in-l16.wav"
fi
# The ten-second streams as the codec stand-in serves them: its file names in
# a folder of their own (codec-rtsp-server -m "$out/codec-10s"), the L16
# stream as IEC 61937 bursts (ffmpeg's spdif muxer) of the same AC-3.
make long-ac3.spdif     -i "$out/long-ac3.ac3" -c copy -f spdif
mkdir -p "$out/codec-10s"
for pair in h264.h264=long-h264.h264 aac.aac=long-aac.aac mp2.mp2=long-mp2.mp2 \
            ac3-stereo.ac3=long-ac3.ac3 ac3-stereo.spdif=long-ac3.spdif; do
  [ -e "$out/codec-10s/${pair%%=*}" ] || ln "$out/${pair#*=}" "$out/codec-10s/${pair%%=*}"
done
# The codec stand-in's B-frame video (codec-rtsp-server -V bframes): libx264's
# defaults with B-frames (3, pyramid; High profile) at a rate that fits the
# main stream's mux rate, 10 s. The stand-in sends its pictures in decode
# order from h264-bframes.h264 (it leaves out the parameter sets, which it
# serves in the SDP only) and stamps them with their presentation times from
# h264-bframes.pts (one a line, in 90 kHz ticks, in decode order).
make h264-bframes.mkv   -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 -c:v libx264 -g 25 -bf 3 \
  -b:v 1000k -maxrate 1000k -bufsize 1000k -pix_fmt yuv420p -f matroska
# Its open GOP and periodic intra refresh videos (codec-rtsp-server -V opengop
# and -V intrarefresh): no IDR picture after the first, a recovery-point SEI
# every 4 s (an I picture, leading B-frames) or every 2 s (a sweeping column
# of intra blocks), 24 s, so that a relay that joins the stream seconds into
# its play captures no second pass.
make h264-opengop.mkv   -f lavfi -i testsrc2=size=640x360:rate=25:duration=24 -c:v libx264 -bf 3 \
  -b:v 1000k -maxrate 1000k -bufsize 1000k -pix_fmt yuv420p \
  -x264-params open-gop=1:keyint=100:min-keyint=100:scenecut=0 -f matroska
make h264-intrarefresh.mkv -f lavfi -i testsrc2=size=640x360:rate=25:duration=24 -c:v libx264 -bf 0 \
  -b:v 1000k -maxrate 1000k -bufsize 1000k -pix_fmt yuv420p -x264-params intra-refresh=1:keyint=50 -f matroska
for timed in bframes opengop intrarefresh; do
  make h264-$timed.h264 -i "$out/h264-$timed.mkv" -c copy -f h264
  if [ ! -s "$out/h264-$timed.pts" ]; then
    echo "media: making h264-$timed.pts" >&2
    # Matroska keeps milliseconds: whole ones at 25 pictures/s.
    ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 "$out/h264-$timed.mkv" |
      awk '{ print $1 * 90 }' > "$out/h264-$timed.pts.tmp"
    mv "$out/h264-$timed.pts.tmp" "$out/h264-$timed.pts"
  fi
done
# H.264 as encoders and cameras send it, for the relays: libx264's default
# B-frames (3, pyramid), parameter sets only in the container (so served out
# of band, in the SDP) or also in band at every key frame, no B-frames, 1080p
# at 50 frames/s near 12 Mbit/s, and 30000/1001 frames/s. With AAC, in
# Matroska for live555MediaServer and GStreamer's RTSP server; long enough
# for a relay's capture well inside one play.
rwvideo() { echo "-f lavfi -i testsrc2=size=$1:rate=$2:duration=$3 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=$3"; }
rwenc="-map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 -f matroska"
make rw-bframes.mkv        $(rwvideo 640x360 25 20) $rwenc -g 25 -bf 3 -b:v 1500k
make rw-bframes-inband.mkv $(rwvideo 640x360 25 20) $rwenc -g 25 -bf 3 -b:v 1500k -x264-params repeat-headers=1
make rw-nobframes.mkv      $(rwvideo 640x360 25 20) $rwenc -g 25 -bf 0 -b:v 1500k
make rw-1080p50.mkv        $(rwvideo 1920x1080 50 12) $rwenc -g 50 -bf 3 -b:v 12M -maxrate 12M -bufsize 12M
make rw-2997.mkv           $(rwvideo 640x360 30000/1001 20) $rwenc -g 30 -bf 3 -b:v 1500k
# Pictures that code many packets each, with sender reports falling between
# them: 1080i (interlaced coding, top field first, 10 Mbit/s) and four slices
# a picture.
make rw-1080i.mkv          $(rwvideo 1920x1080 25 12) $rwenc -vf setfield=tff -flags +ildct+ilme -x264-params interlaced=1:tff=1 -g 25 -bf 3 -b:v 10M -maxrate 10M -bufsize 10M
make rw-slices4.mkv        $(rwvideo 640x360 25 20) $rwenc -g 25 -bf 3 -b:v 1500k -x264-params slices=4
# H.264 that a broken or hostile source sends is made from these by the
# relay tests (raw byte streams, as live555MediaServer serves .264 files): a
# stream with an IDR picture every second, one whose only IDR pictures lie
# 11 s apart, and two of different sizes to play one after the other.
make bad-gop25.264      -f lavfi -i testsrc2=size=320x240:rate=25:duration=14 -c:v libx264 -g 25 -bf 0 \
  -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264
make bad-gop275.264     -f lavfi -i testsrc2=size=320x240:rate=25:duration=14 -c:v libx264 -bf 0 -pix_fmt yuv420p \
  -x264-params keyint=275:min-keyint=275:scenecut=0:repeat-headers=1 -f h264
make bad-small.264      -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -c:v libx264 -g 25 -bf 0 \
  -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264
make bad-large.264      -f lavfi -i testsrc=size=640x360:rate=25:duration=8 -c:v libx264 -g 25 -bf 0 \
  -pix_fmt yuv420p -x264-params repeat-headers=1 -f h264
# Elementary streams for the multiplexors, in transport streams with one
# audio frame per PES, so that every frame keeps ffmpeg's own timestamp.
muxvideo="-f lavfi -i testsrc2=size=640x360:rate=25:duration=8"
muxtone="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=8"
muxenc="-map 0:v -map 1:a -c:v libx264 -g 25 -bf 0 -b:v 800k -pix_fmt yuv420p -pes_payload_size 0 -f mpegts"
make mux-h264-aac.ts    $muxvideo $muxtone $muxenc -c:a aac -b:a 128k
make mux-h264-mp2.ts    $muxvideo $muxtone $muxenc -c:a mp2 -b:a 192k
make mux-h264-ac3.ts    $muxvideo $muxtone $muxenc -c:a ac3 -b:a 192k
# The same with libx264's B-frames (b-pyramid): PES with PTS and DTS.
make mux-h264-bframes-aac.ts $muxvideo $muxtone -map 0:v -map 1:a -c:v libx264 -g 25 -bf 3 -b:v 800k \
  -pix_fmt yuv420p -pes_payload_size 0 -f mpegts -c:a aac -b:a 128k
if [ "${2:-}" = bench ]; then
  make bench-h264-aac.ts -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
    -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 50 -bf 0 -b:v 3000k -maxrate 3000k -bufsize 3000k \
    -pix_fmt yuv420p -c:a aac -b:a 128k -pes_payload_size 0 -f mpegts
fi
echo "$out"
