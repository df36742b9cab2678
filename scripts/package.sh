#!/usr/bin/env bash
# Builds the Debian package of the production profile (the real lab):
# build/brovik_<version>_<arch>.deb with the program, its manual page, the
# bash, zsh and fish completion, its licence and changelog, its library
# dependencies computed by dpkg-shlibdeps. Then checks it as Debian does
# (lintian: any error or warning fails), checks that the program runs from
# the package and lists what the package holds.
#   scripts/package.sh
#   sudo apt install ./build/brovik_*.deb
#
# The build has a directory of its own, build-package, beside build: at the
# same depth, ccache serves it every unit the usual build has compiled
# already (only the profile's settings differ), so it takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-package
BUILD_DIR="$build_dir" BROVIK_PROFILE=production BUILD_TARGETS="brovik-docs" \
  BROVIK_EXTRA_PACKAGES="lintian ${BROVIK_EXTRA_PACKAGES:-}" scripts/setup.sh
# CPack runs the install rules; nothing else (tests, the simulator) is built.
cmake -S . -B "$build_dir" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
rm -f "$build_dir"/brovik_*.deb
if ! (cd "$build_dir" && cpack -G DEB >cpack.log 2>&1); then
  cat "$build_dir/cpack.log" >&2
  exit 1
fi
debs=("$build_dir"/brovik_*.deb)
mkdir -p build
deb="build/$(basename "${debs[0]}")"
cp "${debs[0]}" "$deb"

# Debian's checks. Informational tags are shown, not failed on: the binary
# keeps its .comment section and the build's own flags (no dpkg-buildflags
# hardening), and one log line keeps the spelling the log's readers match
# ("sucessfully").
lintian --fail-on error,warning --display-info "$deb"

# The program as the package installs it, in a throw-away root and home.
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
version="$(dpkg-deb --field "$deb" Version)"
shown="$(HOME="$root/home" "$root/usr/bin/brovik" --version)"
if [ "$shown" != "brovik version v$version" ]; then
  echo "package.sh: the packaged program says \"$shown\", the package is version $version" >&2
  exit 1
fi

echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Installed-Size Depends Recommends Suggests
dpkg-deb --contents "$deb"
