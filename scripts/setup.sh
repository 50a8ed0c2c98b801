#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks use
# (the manual page's lint and rendering, the zsh and fish completion checks and
# the Debian package's dependency scan included). Runs as root, or as a user
# through sudo.
# Idempotent: packages already present are left alone, and the package lists are
# refreshed only when they are missing or older than a day.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config git
  libzstd-dev libdeflate-dev libisal-dev librust-blake3-dev
  libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata b3sum zstd gzip strace python3 python3-jsonschema util-linux
  mandoc groff-base zsh fish dpkg-dev file
  librsvg2-dev libcairo2-dev chromium fonts-dejavu-core
)
if [ "${LOOMSTAVE_SETUP_BENCH:-0}" = 1 ]; then
  packages+=(libsimdjson-dev jq libdeflate-tools hyperfine time)
fi
if [ "${LOOMSTAVE_SETUP_FORMAT:-0}" = 1 ]; then
  # The house style check of .ci/run.
  packages+=(clang-format-16)
fi
if [ "${LOOMSTAVE_SETUP_FUZZ:-0}" = 1 ]; then
  # clang 16 and libc++ 16 cannot compile the document model; 19 can.
  packages+=(clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# As root, apt-get runs directly; otherwise through sudo, which resets the
# environment, so the frontend setting is passed through env.
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup.sh: run as root, or install sudo" >&2; exit 1; }
  sudo=(sudo)
fi

lists=/var/lib/apt/lists
if [ -z "$(find "$lists" -maxdepth 1 -name '*Packages*' -mmin -1440 -print -quit 2>/dev/null)" ]; then
  "${sudo[@]}" apt-get update
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
