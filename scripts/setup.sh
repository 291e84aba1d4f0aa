#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need from Debian's
# packages and npm. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libexpected-dev libgtest-dev ca-certificates
  # sound from G.711 and Opus cameras is re-encoded to AAC
  libavcodec-dev libavutil-dev libswresample-dev
  # fuzzing
  clang libclang-rt-14-dev
  # test peers and tools
  ffmpeg python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad gstreamer1.0-x gstreamer1.0-libav
  chromium nodejs npm nginx-light wrk procps psmisc zsh fish prometheus
  # packaging: dpkg-shlibdeps and file for CPack, systemd-analyze for the unit,
  # help2man for the manual page, lintian to judge the package
  dpkg-dev file systemd help2man lintian
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere on the machine; a working node is enough.
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end and browser-test packages, pinned by the lock files.
for dir in web; do
  if [[ -f $dir/package-lock.json ]]; then
    if [[ ! -d $dir/node_modules ]] || [[ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
