#!/usr/bin/env bash
# Installs the Debian packages the build, the app and the tests need (idempotent).
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libssl-dev libcurl4-openssl-dev libidn2-dev
  nlohmann-json3-dev libyaml-dev libbrotli-dev libsecret-1-dev libdbus-1-dev libwayland-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth webkit2gtk-driver dbus-x11 gnome-keyring libsecret-tools zenity
  xdg-desktop-portal xdg-desktop-portal-gtk x11-utils x11-apps nodejs npm
  python3-gi gir1.2-gtk-3.0 libxtst6 python3-yaml
  librsvg2-bin imagemagick fonts-dejavu-core fonts-wqy-microhei
  poppler-utils desktop-file-utils appstream)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node and npm may come from outside Debian's packages; only ask apt when no node is present.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
set -- ; for p in "${missing[@]}"; do [ -n "$p" ] && set -- "$@" "$p"; done
if [ "$#" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
fi
