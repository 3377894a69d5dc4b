#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, only when missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config          # build
  libcurl4 libcurl4-openssl-dev      # libcurl at run time; its headers at build time
  libgtest-dev                       # test framework
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev  # loopback test server
  nlohmann-json3-dev                 # the test server's request log
  openssl                            # test certificates
  locales                            # localedef for the GBK locale of the tests
  nginx-light                        # real range server for the segmented-download tests
  tmux                               # the download tool's terminal tests
)
if [ -n "${DRAVOK_EXTRA_PACKAGES:-}" ]; then
  # shellcheck disable=SC2206
  packages+=(${DRAVOK_EXTRA_PACKAGES})
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi

# The code-page tests need a GBK locale.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.gbk$'; then
  echo "== generating the zh_CN.GBK locale"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd localedef -i zh_CN -f GBK zh_CN.GBK
fi
