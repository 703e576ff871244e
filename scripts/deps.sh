#!/usr/bin/env bash
# Installs every Debian package the build, the app and the test suites need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git ca-certificates
  nlohmann-json3-dev libspdlog-dev libfmt-dev libbrotli-dev brotli libssl-dev openssl
  libcurl4-openssl-dev libidn2-dev libsqlite3-dev sqlite3 libexpat1-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus dbus-x11 at-spi2-core x11-utils
  nodejs npm
  python3 curl time procps e2fsprogs
  nginx-light
  libkissfft-dev ffmpeg libxml2-utils
  # an exFAT drive through FUSE for the tests of the writers (no hard links, no RENAME_NOREPLACE)
  exfatprogs exfat-fuse
  kdenlive-data
  clang-14 libclang-rt-14-dev
  # outside readers of XMP sidecars in the tests (their command-line tools only)
  libimage-exiftool-perl exiv2
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian on some machines: only install Debian's when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done; missing=("${tmp[@]}")
fi
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update
  apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "${missing[@]}"
fi

# The front-end toolchain (Vite 8, Vitest 4) needs node 20.19 or newer; Debian 12
# ships 18. Bring a newer node from the npm registry's own package when needed.
node_ok() {
  command -v node >/dev/null &&
    node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)'
}
if ! node_ok; then
  npm install -g --no-audit --no-fund node@20.19.5
  hash -r
  node_ok || { echo "deps: node 20.19 or newer is needed for the front end" >&2; exit 1; }
fi
