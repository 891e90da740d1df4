#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# As root it installs them; otherwise it prints the command to run.
set -euo pipefail

packages=(
  cmake ninja-build g++ make python3
  libgtest-dev libpng-dev
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  sigrok-cli dfu-util libunicorn-dev qemu-system-arm
  tshark
  qemu-system-x86 linux-image-amd64 busybox-static usbip cpio
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

command="apt-get install -y ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with:  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive $command" >&2
  exit 1
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Some packages ask questions at install time; answer them up front.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
