#!/usr/bin/env bash
# Set-up, build, start and test of Velorin on Debian 12 (run as root on a fresh machine).
#   bash tools/dev.sh run    install what is missing, build, start Velorin
#   bash tools/dev.sh test   install what is missing, build, run every test
#   bash tools/dev.sh build  install what is missing (the tests' packages too) and build only
#   bash tools/dev.sh bench [--rounds N] ...  install what is missing, build, run bench/batch.py
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
preset=${VELORIN_PRESET:-default}

# Debian's nodejs and npm only fetch the pinned Node.js and npm (cmake/PinnedNode.cmake), which
# install, build and test the page: Debian 12's own Node.js (18) cannot stand in for them.
build_packages=(build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev
  libbrotli-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev
  librsvg2-bin python3 nodejs)
# Fonts that draw every symbol of the page's texts (checked by the page_text_fonts test); the
# Debian package depends on the same ones (cmake/Packaging.cmake).
run_packages=(fonts-dejavu-core fonts-noto-color-emoji)
test_packages=(libgtest-dev libgmock-dev xvfb xauth xdotool openbox x11-utils dbus dbus-x11
  at-spi2-core webkit2gtk-driver python3 python3-selenium python3-pytest python3-xlib
  minisign openssl qpdf poppler-utils ghostscript desktop-file-utils fontconfig
  python3-gi gir1.2-gdkpixbuf-2.0 locales)
# The documentation packages whose manuals make the batch benchmark's documents (bench/corpus.py).
bench_packages=(r-doc-pdf lilypond-doc-pdf-fr octave-doc ruby-prawn-doc python-reportlab-doc
  debian-policy camlidl-doc auto-multiple-choice-doc-pdf)

install_packages() {
  local wanted=("$@") missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Debian's nodejs comes without npm; a machine's own Node.js usually has it.
  command -v npm >/dev/null || missing+=(npm)
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The page's packages, installed by the pinned npm on the pinned Node.js (fetched once per
# machine and version): npm leaves out the optional packages whose engines the running Node.js
# does not meet, the bundler's native one among them.
page_dependencies() {
  node_bin=$(cmake -P cmake/PinnedNode.cmake)
  if [ ! -d page/node_modules ] || [ page/package-lock.json -nt page/node_modules/.package-lock.json ]; then
    (cd page && PATH="$node_bin:$PATH" npm ci --no-audit --no-fund)
  fi
}

# The main road's end-to-end cases run under the French locale the users have.
french_locale() {
  locale -a | grep -qix 'fr_FR\.utf-\?8' || localedef -i fr_FR -f UTF-8 fr_FR.UTF-8
}

# build [cmake options]: configures with the preset (and the options) and builds.
build() {
  cmake --preset "$preset" "$@"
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
    install_packages "${build_packages[@]}" "${run_packages[@]}"
    page_dependencies
    # Without the tests, whose packages only the other commands install.
    build -DBUILD_TESTING=OFF
    exec "build/$preset/host/velorin"
    ;;
  build)
    install_packages "${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}"
    french_locale
    page_dependencies
    build
    ;;
  test)
    install_packages "${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}"
    french_locale
    page_dependencies
    build
    updates_test_build
    ctest --preset "$preset"
    ;;
  bench)
    install_packages "${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}"
    page_dependencies
    build
    shift
    # Benchmarks that start "node" get the pinned one.
    PATH="$node_bin:$PATH" VELORIN_BIN=${VELORIN_BIN:-$here/build/$preset/host/velorin} exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/batch.py "$@"
    ;;
  *)
    echo "usage: $0 run|build|test|bench" >&2
    exit 2
    ;;
esac
