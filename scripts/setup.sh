#!/usr/bin/env bash
# Installs the Debian packages brovik needs (only those missing) and builds
# the Release binary into build/brovik and the lab simulator into
# build/brovik-labsim (scripts/test.sh builds the rest: tests, benchmarks;
# scripts/package.sh the Debian package).
#   scripts/setup.sh                 development profile (points at the lab simulator)
#   BROVIK_PROFILE=production scripts/setup.sh
#   BUILD_DIR=build-asan BROVIK_SANITIZE=address scripts/setup.sh
#   scripts/setup.sh --packages-only    install, do not build
#   BROVIK_EXTRA_PACKAGES="clang-16" scripts/setup.sh --packages-only   and these too (bench/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev libssh-dev
  nlohmann-json3-dev libfmt-dev libutf8proc-dev libyaml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client zsh file tmux ncurses-bin
  iproute2 nftables lsof procps curl ca-certificates hyperfine adb util-linux ccache python3-junitparser
  ${BROVIK_EXTRA_PACKAGES:-}
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ "${1:-}" = "--packages-only" ] && exit 0

build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DBROVIK_PROFILE="${BROVIK_PROFILE:-development}" \
  -DBROVIK_SANITIZE="${BROVIK_SANITIZE:-}" >/dev/null
# The program with its manual page and completion scripts (brovik-docs, so
# that cmake --install works next) and the simulator; BUILD_TARGETS names
# others (scripts/package.sh asks for brovik-docs alone, which needs the
# program).
read -ra targets <<<"${BUILD_TARGETS:-brovik brovik-docs brovik-labsim}"
cmake --build "$build_dir" --target "${targets[@]}"
