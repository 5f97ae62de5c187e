#!/bin/bash
# Builds the self-contained install archive quarnel-<version>-linux-amd64.tar.gz from a build
# folder: one top folder quarnel-<version>/ holding bin/ (the programs, stripped), share/
# (the interface files, its renderers and the desktop entries) and the install marker
# quarnel-install.json, which the program looks for to tell that it runs from such an install
# (its interface is then share/frontend, its renderers share/vendor, and it may update itself
# in place).
# Usage: scripts/package.sh [build folder] [output folder]
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$source_dir/build}" && pwd)"
out="${2:-$build}"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
if [ -z "$version" ]; then
  echo "no project version in $build/CMakeCache.txt" >&2
  exit 1
fi
name="quarnel-$version"
archive="$name-linux-amd64.tar.gz"

stage="$(mktemp -d "${TMPDIR:-/tmp}/quarnel-package-XXXXXX")"
trap 'rm -rf -- "$stage"' EXIT
top="$stage/$name"
mkdir -p "$top/bin" "$top/share/applications"

for program in src/app/quarnel src/app/quarnel-cli src/app/quarnel-share \
  src/commands/quarnel-netguard src/commands/quarnel-launcher; do
  if [ ! -x "$build/$program" ]; then
    echo "missing $build/$program: build it first (make package builds it)" >&2
    exit 1
  fi
  install -m 0755 "$build/$program" "$top/bin/"
  strip --strip-debug "$top/bin/$(basename "$program")"
done
cp -R "$source_dir/frontend" "$top/share/frontend"
# The interface's diagram and formula renderers, as scripts/setup.sh put them in third_party/web.
for renderer in mermaid katex; do
  if [ ! -f "$source_dir/third_party/web/$renderer/.installed" ]; then
    echo "missing third_party/web/$renderer: run scripts/setup.sh first" >&2
    exit 1
  fi
done
mkdir -p "$top/share/vendor"
cp -R "$source_dir/third_party/web/mermaid" "$source_dir/third_party/web/katex" "$top/share/vendor/"
install -m 0644 "$source_dir"/packaging/*.desktop "$top/share/applications/"
printf '{"format":1}\n' >"$top/quarnel-install.json"
chmod -R u+rwX,go+rX,go-w "$top"

mkdir -p "$out"
tar --owner=0 --group=0 --numeric-owner --sort=name -czf "$out/$archive.partial" -C "$stage" "$name"
mv -f -- "$out/$archive.partial" "$out/$archive"
echo "$out/$archive"
