#!/usr/bin/env bash
# Builds the console window for Windows: Qt 6 for MinGW-w64 from Debian's qt6-base sources
# (static: norvane-console.exe is one file, like the other programs), then norvane-console.exe
# and the Windows installer with the console in it, in build-win/. Run by hand: Qt takes an
# hour or more on two cores (README.md: what it took here), and is built once per pinned
# version into NORVANE_WIN_QT_DIR (default ~/.cache/norvane-win-qt); a run that finds it
# built skips that part, and one that finds its build interrupted carries it on.
# The Qt host tools (moc, rcc, uic) are the host's: Debian's qt6-base-dev-tools, the same
# version. Prints how long each part took.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

# Upstream version, pinned; it is the host's Qt, whose tools the MinGW build runs.
QT_VERSION=6.4.2
# sha256 of Debian's upstream tarball of that version.
QT_ORIG_SHA256=4f14b89a9463a540fd84a6718b8519a2297119b454ef547721015a9e9019ae9e

qt="${NORVANE_WIN_QT_DIR:-$HOME/.cache/norvane-win-qt}"
deps="${NORVANE_WIN_DEPS_DIR:-$PWD/build-win-deps}"
jobs="${NORVANE_JOBS:-2}"
build_win=${BUILD_WIN_DIR:-build-win}
started=$(date +%s)
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The MinGW tool-chain, wine, makensis and the libraries the other programs link.
NORVANE_WIN_DEPS_DIR="$deps" scripts/windows-deps.sh
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(qt6-base-dev qt6-base-dev-tools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
case "$host_qt" in
  "$QT_VERSION"[-+]*) ;;
  *) echo "the host's Qt tools are $host_qt, not $QT_VERSION" >&2; exit 1 ;;
esac
deps_done=$(date +%s)

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# --- Qt 6 for MinGW: Core, Gui, Widgets and the Windows platform plugin, static ---
source scripts/apt-source.sh
# An interrupted build of the same version carries on where it stopped (configured.stamp).
if [ "$(cut -d' ' -f1 "$qt/qt.stamp" 2>/dev/null)" != "$QT_VERSION" ]; then
  echo "building Qt $QT_VERSION for MinGW in $qt (load $(load))"
  if [ "$(cut -d' ' -f1 "$qt/configured.stamp" 2>/dev/null)" != "$QT_VERSION" ]; then
    rm -rf "$qt/src" "$qt/build" "$qt/prefix"
    version=$(apt_source "$qt" qt6-base "$QT_VERSION")
    orig=$(ls "$qt"/src/qt6-base_"$QT_VERSION"*.orig.tar.*)
    sum=$(sha256sum "$orig" | cut -d' ' -f1)
    if [ "$sum" != "$QT_ORIG_SHA256" ]; then
      echo "$orig: sha256 $sum, expected $QT_ORIG_SHA256" >&2
      exit 1
    fi
  else
    version=$(cut -d' ' -f2 "$qt/configured.stamp")
    echo "carrying on with the build of Qt $version in $qt/build"
  fi
  qt_src=$(find "$qt/src" -maxdepth 1 -mindepth 1 -type d -name 'qt6-base-*')
  # Only what the console links: no SQL, D-Bus, networking, printing, XML or test library,
  # no examples or tests. Debian's sources leave out the Wintab headers that tablet
  # events need on Windows.
  cmake -S "$qt_src" -B "$qt/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DNORVANE_WIN_DEPS="$deps/prefix" \
    -DCMAKE_INSTALL_PREFIX="$qt/prefix" -DBUILD_SHARED_LIBS=OFF \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_network=OFF -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=OFF \
    -DFEATURE_concurrent=OFF -DINPUT_openssl=no \
    "${launcher[@]}" > "$qt/configure.log"
  echo "$QT_VERSION $version" > "$qt/configured.stamp"
  nice -n 5 cmake --build "$qt/build" -j"$jobs" > "$qt/build.log"
  cmake --install "$qt/build" > "$qt/install.log"
  echo "$QT_VERSION $version" > "$qt/qt.stamp"
  qt_note="built (load $(load) at the end)"
else
  qt_note="already built ($(cat "$qt/qt.stamp"))"
fi
qt_done=$(date +%s)

# --- norvane-console.exe and the installer with it ---
cmake -S . -B "$build_win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DNORVANE_WIN_DEPS="$deps/prefix" \
  -DNORVANE_WIN_QT="$qt/prefix" "${launcher[@]}" >/dev/null
cmake --build "$build_win" -j"$jobs" --target norvane-console
console_done=$(date +%s)
cmake --build "$build_win" -j"$jobs" --target windows-installer
finished=$(date +%s)

echo "windows console: $build_win/bin/norvane-console.exe," \
  "installer $(ls "$build_win"/norvane-setup-*.exe)"
echo "windows console: dependencies $((deps_done - started)) s," \
  "Qt $((qt_done - deps_done)) s ($qt_note), console $((console_done - qt_done)) s," \
  "installer $((finished - console_done)) s, all $((finished - started)) s"
