#!/usr/bin/env bash
# Set-up, build, start and test of Velorin on Debian 12 (run as root on a fresh machine).
#   bash tools/dev.sh run    install what is missing, build, start Velorin
#   bash tools/dev.sh test   install what is missing, build, run every test
#   bash tools/dev.sh build  install what is missing and build only
#   bash tools/dev.sh bench [--rounds N] ...  install what is missing, build, run bench/batch.py
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
preset=${VELORIN_PRESET:-default}

build_packages=(build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libbrotli-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev
  librsvg2-bin nodejs)
test_packages=(libgtest-dev libgmock-dev xvfb xauth xdotool openbox x11-utils dbus dbus-x11
  at-spi2-core webkit2gtk-driver python3 python3-selenium python3-pytest python3-xlib
  minisign openssl qpdf poppler-utils ghostscript desktop-file-utils fonts-dejavu-core
  python3-gi gir1.2-gdkpixbuf-2.0)
# The documentation packages whose manuals make the batch benchmark's documents (bench/corpus.py).
bench_packages=(r-doc-pdf lilypond-doc-pdf-fr octave-doc ruby-prawn-doc python-reportlab-doc
  debian-policy camlidl-doc auto-multiple-choice-doc-pdf)

install_packages() {
  local wanted=("$@") missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  # Debian's nodejs may come without npm; the machine's own Node.js usually has it.
  command -v npm >/dev/null || apt-get install -y -q --no-install-recommends npm
}

page_dependencies() {
  if [ ! -d page/node_modules ] || [ page/package-lock.json -nt page/node_modules/.package-lock.json ]; then
    (cd page && npm ci --no-audit --no-fund)
  fi
}

build() {
  cmake --preset "$preset"
  cmake --build --preset "$preset"
}

# A second build of the program whose update endpoint and signing key are a loopback server
# and a throwaway key, so the update tests reach a real HTTPS server of their own.
updates_test_build() {
  local dir=build/updates-e2e key=build/updates-e2e-key
  mkdir -p "$key"
  [ -f "$key/update.key" ] || minisign -G -W -f -p "$key/update.pub" -s "$key/update.key" >/dev/null
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    "-DVELORIN_UPDATE_ENDPOINT=https://127.0.0.1:47615/updater/{{target}}/{{arch}}/{{current_version}}" \
    "-DVELORIN_UPDATE_PUBKEY=$(base64 -w0 "$key/update.pub")" >/dev/null
  cmake --build "$dir" --target velorin -j "$(nproc)"
}

case "${1:-}" in
  run)
    install_packages "${build_packages[@]}"
    page_dependencies
    build
    exec "build/$preset/host/velorin"
    ;;
  build)
    install_packages "${build_packages[@]}"
    page_dependencies
    build
    ;;
  test)
    install_packages "${build_packages[@]}" "${test_packages[@]}"
    page_dependencies
    build
    updates_test_build
    ctest --preset "$preset"
    ;;
  bench)
    install_packages "${build_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"
    page_dependencies
    build
    shift
    VELORIN_BIN=${VELORIN_BIN:-$here/build/$preset/host/velorin} exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/batch.py "$@"
    ;;
  *)
    echo "usage: $0 run|build|test|bench" >&2
    exit 2
    ;;
esac
