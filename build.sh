#!/usr/bin/env bash
# Builds the seven plug-ins, semhost and the module authors' kit for Windows
# into dist/, and renders a short demo through two of the plug-ins (with
# wine) into dist/demo/.
# On a fresh Debian 12 machine it first installs what it needs (as root).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/ensure_tools.sh
ring_ensure_build_tools

# Every release file (dist/ but the demo) comes from build_release.sh, so
# that the reproducible-build test, which runs it, covers each of them.
scripts/build_release.sh
zip=dist/kvd_ring-$(head -n 1 VERSION).zip
mkdir -p dist/demo

echo "== rendering the demo"
semhost() { wine dist/semhost.exe "$@"; }
# A tone to feed an input from a file, as the README's examples do.
semhost render dist/kvd_ring2.sem -o dist/demo/tone.wav -q \
  --input A=sine:330:0.8 --input B=const:0 --rate 44100 --seconds 2
# Two sines through A x (1 - B): a 440 Hz tone whose level swells twice a second.
semhost render dist/kvd_ring2.sem -o dist/demo/kvd_ring2_tremolo.wav -q \
  --input A=sine:440:0.5 --input B=sine:2:0.5 --rate 44100 --seconds 2
# A sine times the tone file (C held at 1): the sum and difference tones, 770 and 110 Hz.
semhost render dist/kvd_ring3.sem -o dist/demo/kvd_ring3_ring.wav -q \
  --input A=sine:440 --input B=dist/demo/tone.wav --input C=const:1

echo
echo "== made, in $(pwd)/dist:"
(cd dist && ls -l --time-style=+ *.sem semhost.exe README.txt SHA256SUMS ./*.zip demo/*.wav |
   awk '{print "  " $NF "  (" $5 " bytes)"}')
echo
echo "Install: copy dist/*.sem into the host's modules folder; ship $zip."
echo "Module authors: dist/se_sdk2-$(head -n 1 VERSION).zip, the kit; its README.md is the guide."
echo "Try one: wine dist/semhost.exe info dist/kvd_ring4.sem   (on Windows: semhost info kvd_ring4.sem)"
