#!/usr/bin/env bash
# Installs the Debian packages that one use of the repository needs, when missing:
#
#   scripts/install-deps.sh sim    building and running wirrow-sim (`make sim`)
#   scripts/install-deps.sh test   that, and what the board image and every test need (`make test`)
#
# As root it installs what is missing. Otherwise it prints the exact command,
# goes on when nothing is missing and fails when something is.
set -euo pipefail

# To add a package: one line in the set that first needs it. `test` includes `sim`.

# Building wirrow-sim (the host build of the firmware) and running it.
sim_packages=(
  cmake ninja-build g++ make
  libpng-dev                        # --oled pictures
  libunicorn-dev                    # the board image on the emulated core
  libboost-dev                      # the web page's server (Boost.Beast)
  nodejs                            # npm for the web page's terminal (below)
  libedit-dev                       # the monitor's line editor
)

# The board image, the test programs and the tools the tests judge with.
test_packages=(
  python3 libgtest-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  dfu-util                          # dfu-suffix for the image, dfu-util in the Linux host test
  sigrok-cli                        # waveform decoders
  python3-serial                    # the README's script over --pty
  qemu-system-arm                   # the core test image under QEMU
  tshark                            # usbmon captures
  gdb-multiarch                     # the GDB server test (wirrow-sim --gdb)
  flashrom                          # the flash programmer the serprog tests drive
  clang libclang-rt-14-dev          # the fuzz targets (libFuzzer and the sanitizers' runtimes)
  qemu-system-x86 linux-image-amd64 busybox-static usbip cpio   # the Linux host test
  chromium                          # the web page's browser test
)

usage() { echo "usage: $0 sim|test" >&2; exit 2; }
[[ $# -eq 1 ]] || usage
use=$1
case "$use" in
  sim) packages=("${sim_packages[@]}") ;;
  test) packages=("${sim_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac

if ! command -v dpkg-query > /dev/null; then
  echo "install-deps: not a Debian system; these packages (or their equivalents) are needed: ${packages[*]}" >&2
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
# Some builds of nodejs bring npm with them, Debian's does not.
command -v npm > /dev/null || missing+=(npm)

# The npm packages of package-lock.json into node_modules: the web page's
# terminal for `sim`, the browser test's driver too for `test`. Again only
# when missing or older than the lock file.
install_npm_packages() {
  local root marker
  root=$(cd "$(dirname "$0")/.." && pwd)
  if [[ "$use" == test ]]; then marker=$root/node_modules/puppeteer-core/package.json
  else marker=$root/node_modules/@xterm/xterm/package.json; fi
  [[ -f "$marker" && "$marker" -nt "$root/package-lock.json" ]] && return 0
  echo "install-deps: installing the npm packages (npm ci)" >&2
  local flags=(--no-audit --no-fund --loglevel=error)
  [[ "$use" == test ]] || flags+=(--omit=dev)
  (cd "$root" && npm ci "${flags[@]}")
  touch "$marker"
}

if [[ ${#missing[@]} -eq 0 ]]; then
  install_npm_packages
  exit 0
fi

command="apt-get install -y ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install them with:  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive $command" >&2
  exit 1
fi

echo "install-deps: installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Some packages ask questions at install time; answer them up front.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
install_npm_packages
