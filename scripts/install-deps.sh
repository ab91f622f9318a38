#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent and non-interactive; run as root (or through sudo when present).
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang
  libgtest-dev libgmock-dev libbenchmark-dev
  # the C++ formatter that scripts/format.sh and scripts/check-format.sh run
  clang-format
  # engine and speech package
  libflac-dev flac libsoxr-dev libfftw3-dev libopenblas-dev libeigen3-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libicu-dev
  libpulse-dev zlib1g-dev libpng-dev libbrotli-dev librubberband-dev libfst-dev libfst-tools
  libcpp-httplib-dev librsvg2-dev libgdk-pixbuf-2.0-dev
  # the CMU pronouncing dictionary and the word list whose other words its letter trees
  # pronounce, converted at build time into the LuxTTS lexicon
  festlex-cmu wamerican
  # desktop application
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libx11-dev libxrandr-dev
  # real components used by the tests
  pulseaudio pulseaudio-utils sox ffmpeg unzip xvfb xauth openbox trayer xdotool
  imagemagick webkit2gtk-driver sqlite3 x11-utils espeak-ng
  # the CommonMark reader the meeting notes are read back with
  cmark
  # test tooling that imports outside models and runs ONNX's operator tests
  python3-onnx python3-numpy libonnx-testdata
  # writes a genuine SentencePiece model for the tokenizer reader's tests
  sentencepiece
  # the sources the locale tests compile de_DE, fr_FR, tr_TR, ar_EG from (localedef)
  locales
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
