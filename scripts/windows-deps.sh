#!/usr/bin/env bash
# Installs the cross tool-chain (MinGW-w64, posix thread model) and wine, and builds what the
# Windows build links and Debian ships no MinGW build of: GoogleTest (from Debian's
# googletest sources), libsodium and the SQLite amalgamation (from Debian's source packages,
# fetched with apt-get source, which checks the .dsc signature and the checksums). Everything
# lands in build-win-deps/ (ignored by git; NORVANE_WIN_DEPS_DIR to put it elsewhere), the
# libraries and headers in build-win-deps/prefix/. Each library is built once per pinned
# version: a stamp names the version, and a run that finds every stamp changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# Upstream versions, pinned; the Debian revision is whatever bookworm carries of them.
SODIUM_VERSION=1.0.18
SQLITE_VERSION=3.40.1

deps="${NORVANE_WIN_DEPS_DIR:-$PWD/build-win-deps}"
prefix="$deps/prefix"
jobs="${NORVANE_JOBS:-2}"
mkdir -p "$deps" "$prefix/lib" "$prefix/include"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# nsis: makensis for the Windows installer (packaging/nsis/).
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
          googletest dpkg-dev autoconf automake libtool tcl cmake ninja-build nsis)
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

# apt_source: Debian source packages through a private apt configuration.
source scripts/apt-source.sh

mkdir -p "$deps/src"
started=$(date +%s)

# GoogleTest: the sources of Debian's googletest package, the version of the host's gtest.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$deps/gtest.stamp" 2>/dev/null)" != "$gtest_version" ]; then
  echo "building GoogleTest $gtest_version for MinGW"
  rm -rf "$deps/gtest-build"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DNORVANE_WIN_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$deps/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
  echo "$gtest_version" > "$deps/gtest.stamp"
fi

# libsodium: static, for x86_64-w64-mingw32.
if [ "$(cat "$deps/sodium.stamp" 2>/dev/null | cut -d' ' -f1)" != "$SODIUM_VERSION" ]; then
  rm -rf "$deps/src/libsodium-$SODIUM_VERSION"
  version=$(apt_source "$deps" libsodium "$SODIUM_VERSION")
  echo "building libsodium $version for MinGW"
  (
    cd "$deps/src/libsodium-$SODIUM_VERSION"
    # autoreconf, not autogen.sh: the latter fetches files from the network.
    autoreconf -fi >/dev/null 2>&1
    ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
      --disable-dependency-tracking CC=x86_64-w64-mingw32-gcc-posix >/dev/null
    make -j"$jobs" >/dev/null
    make install >/dev/null
    # A static libsodium is declared so to its headers (no dllimport).
    sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DSODIUM_STATIC/' "$prefix/lib/pkgconfig/libsodium.pc"
  )
  echo "$SODIUM_VERSION $version" > "$deps/sodium.stamp"
fi

# SQLite: the amalgamation made from Debian's sources with the host's tools, compiled with
# MinGW into a static library. The options are those of the host's libsqlite3 that the
# project relies on (column metadata for the providers' origin names).
if [ "$(cat "$deps/sqlite.stamp" 2>/dev/null | cut -d' ' -f1)" != "$SQLITE_VERSION" ]; then
  src="$deps/src/sqlite3-$SQLITE_VERSION"
  rm -rf "$src"
  version=$(apt_source "$deps" sqlite3 "$SQLITE_VERSION")
  echo "building SQLite $version for MinGW"
  (
    cd "$src"
    mkdir -p amalgamation && cd amalgamation
    ../configure --disable-tcl >/dev/null
    make sqlite3.c >/dev/null
    flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 -DSQLITE_ENABLE_FTS5
           -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_JSON1 -DSQLITE_SECURE_DELETE
           -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000)
    x86_64-w64-mingw32-gcc-posix "${flags[@]}" -c sqlite3.c -o sqlite3.o
    x86_64-w64-mingw32-ar rcs libsqlite3.a sqlite3.o
    cp libsqlite3.a "$prefix/lib/"
    cp sqlite3.h sqlite3ext.h "$prefix/include/"
    mkdir -p "$prefix/lib/pkgconfig"
    printf '%s\n' "prefix=$prefix" 'Name: sqlite3' 'Description: SQLite (MinGW, static)' \
      "Version: $SQLITE_VERSION" 'Libs: -L${prefix}/lib -lsqlite3' 'Cflags: -I${prefix}/include' \
      > "$prefix/lib/pkgconfig/sqlite3.pc"
  )
  echo "$SQLITE_VERSION $version" > "$deps/sqlite.stamp"
fi

echo "windows deps ready in $prefix ($(($(date +%s) - started)) s)"
