#!/bin/sh
# Draws every raster picture of the interface, and the window icon's pixels, from the logo.
#   make-images.sh <web-dir> <out-dir>
# <web-dir>/public/velmora-logo.svg is the logo; <web-dir>/images/banner.svg the wide picture's
# background and words. Needs rsvg-convert (librsvg2-bin) and convert (imagemagick).
set -eu
web=$1
out=$2
logo=$web/public/velmora-logo.svg
paper='#ebe6de'
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# PNG files without the time stamps ImageMagick would add, so a build is repeatable.
png_opts="-strip -define png:exclude-chunks=date,time"

square_png() { rsvg-convert -w "$2" -h "$2" "$logo" -o "$1"; }
square_jpg() {
  rsvg-convert -w "$2" -h "$2" -b "$paper" "$logo" -o "$tmp/square.png"
  convert "$tmp/square.png" -strip -quality 92 "$1"
}

square_png "$out/favicon-16x16.png" 16
square_png "$out/velmora-logo-large.png" 512
square_jpg "$out/favicon-32x32.jpg" 32
square_jpg "$out/apple-touch-icon.jpg" 180
square_jpg "$out/android-chrome-192x192.jpg" 192
square_jpg "$out/android-chrome-512x512.jpg" 512

# The logo in the middle of a square of paper.
rsvg-convert -w 640 -h 640 "$logo" -o "$tmp/logo640.png"
convert -size 1024x1024 "xc:$paper" "$tmp/logo640.png" -geometry +192+192 -composite -strip -quality 92 "$out/velmora-logo-bg.jpg"

# The wide picture: the logo beside the name (link previews, the wide logo).
rsvg-convert "$web/images/banner.svg" -o "$tmp/banner.png"
rsvg-convert -w 280 -h 280 "$logo" -o "$tmp/logo280.png"
convert "$tmp/banner.png" "$tmp/logo280.png" -geometry +150+175 -composite -alpha off $png_opts "$out/og-image.png"
convert "$out/og-image.png" -strip -quality 92 "$out/velmora-logo-rect.jpg"

# The window icon: 32 x 32 pixels of 8-bit RGBA (straight alpha), row by row.
rsvg-convert -w 32 -h 32 "$logo" -o "$tmp/window.png"
convert "$tmp/window.png" -depth 8 "RGBA:$out/window-icon.rgba"
