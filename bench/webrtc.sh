#!/bin/sh
# WebRTC figures, in a private network namespace of their own (loopback only): node-datachannel
# against itself (tests/connect/rtc-peers/reference.js), then our webrtcbin Peer against
# node-datachannel (bench_webrtc_bench driving phone.js), each printing
#   open_ms_p50      answer applied -> "ctl" open, over 20 warm connections
#   channel_ms_p50   a new channel on a live peer, asked -> open
#   offer_to_mb_s    offerer -> answerer, 64 KiB messages, 4 MiB / 1 MiB back-pressure
#   answer_to_mb_s   answerer -> offerer, the same
# The offerer is ours in the second half. Then two of our Peers against each other (bench_webrtc_pipes):
# one channel alone, then TCP -> pipe -> channel -> pipe -> TCP over the same peers, and what a stalled
# reader makes the process hold. About four minutes.
# Usage: bench/webrtc.sh [build folder] [connections=20] [megabytes=64] [pipe megabytes=1024]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-release}
connections=${2:-20}
megabytes=${3:-64}
piped=${4:-1024}
"$here/scripts/setup"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" bench_webrtc_bench bench_webrtc_pipes >/dev/null
peers="$here/tests/connect/rtc-peers"
echo "reference (node-datachannel <-> node-datachannel):"
"$here/tests/rtc/netns" node "$peers/reference.js" "$connections" "$megabytes" | sed 's/^/  /'
echo "ours (webrtcbin Peer -> node-datachannel):"
"$here/tests/rtc/netns" "$build/bench/bench_webrtc_bench" "$peers" "$connections" "$megabytes" | sed 's/^/  /'
echo "ours (webrtcbin Peer -> webrtcbin Peer, channel alone and through pipes):"
"$here/tests/rtc/netns" "$build/bench/bench_webrtc_pipes" "$piped" | sed 's/^/  /'
