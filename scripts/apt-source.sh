# Sourced by the scripts that build from Debian's source packages.
#
# apt_source DIR PACKAGE UPSTREAM-VERSION fetches the newest Debian revision of
# PACKAGE UPSTREAM-VERSION into DIR/src with apt-get source, which checks the files against
# the archive's signed index, and prints that version. It goes through a private apt
# configuration in DIR/apt: the machine's own sources stay as they are; the source lines are
# the binary lines' twins (same archive, suites, key).
apt_source() {
  local dir=$1 pkg=$2 upstream=$3
  local apt="$dir/apt"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d"
              -o Dir::State::Lists="$apt/lists")
  if [ ! -f "$apt/sources.list.d/src.sources" ]; then
    mkdir -p "$apt/sources.list.d" "$apt/lists/partial"
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list 2>/dev/null > "$apt/sources.list" || true
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed 's/^Types: *deb$/Types: deb-src/' "$f"
      echo
    done > "$apt/sources.list.d/src.sources"
    apt-get "${opts[@]}" update -qq
  fi
  local version
  version=$(apt-cache "${opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | grep "^$upstream[-+]" |
    sort -V | tail -1)
  if [ -z "$version" ]; then
    echo "no source of $pkg $upstream in the archive" >&2
    exit 1
  fi
  echo "fetching $pkg $version" >&2
  mkdir -p "$dir/src"
  (cd "$dir/src" && apt-get "${opts[@]}" source -qq --only-source "$pkg=$version" >/dev/null)
  echo "$version"
}
