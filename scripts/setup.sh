#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running qzjudger needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
    # build
    g++ cmake ninja-build pkg-config
    libboost1.81-dev libboost-json1.81-dev
    libssl-dev libxml2-dev libyaml-dev zlib1g-dev libpcre2-dev libzstd-dev
    libgtest-dev
    # source format check, and clang-tidy (16: the coroutine parameter check needs 15 or later)
    clang-format clang-tidy-16
    # programs the tool starts
    wget gpg gzip tar coreutils dos2unix
    # test peers and fixtures
    curl openssl unzip python3 rpm createrepo-c procps zstd strace
    # benchmark peers
    libsolv-tools libxml2-utils
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
