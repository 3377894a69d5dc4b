#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, only when missing:
# the native build, the 32-bit Linux build (i386 multiarch) and the 32-bit
# Windows build (mingw-w64 cross compiler, wine to run its tests, and the
# source package of curl from which the tests' libcurl.dll is built).
#
# With --base only the native build's packages are installed (the demo needs
# no cross compilers).
set -euo pipefail
base_only=0
[ "${1:-}" = "--base" ] && base_only=1

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
# Another apt run (a second job on the machine) holds the lock for a while.
apt_get=(apt-get -o DPkg::Lock::Timeout=600)

packages=(
  cmake g++ make pkg-config          # build
  libcurl4 libcurl4-openssl-dev      # libcurl at run time; its headers at build time
  libgtest-dev                       # test framework
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev  # loopback test server; libssl-dev
                                     # also for dravok-get's SHA-256 checks (libcrypto)
  nlohmann-json3-dev                 # the test server's request log
  openssl                            # test certificates
  locales                            # localedef for the GBK locale of the tests
  nginx-light                        # real range server for the segmented-download tests
  tmux                               # the download tool's terminal tests
  iproute2 nftables                  # a network of a test's own, where a peer vanishes
  groff-base                         # the check that the tool's manual page renders cleanly
  clang-format                       # the layout check of the sources
  clang libclang-rt-dev              # the fuzz targets: libFuzzer and the sanitizers' run-times
  dpkg-dev file                      # the Debian packages: dpkg-shlibdeps, and file, which CPack runs
  lintian                            # the package test: Debian's checks of the three packages
  man-db                             # the package test: man --warnings on the packaged manual pages
  python3 python3-pytest             # the Python package's tests (bindings/python)
)
# The cross targets' packages come without their recommendations (fonts,
# desktop integration), which nothing here uses.
cross_packages=(
  # 32-bit Linux: the compilers' -m32 support, libcurl and GoogleTest for i386.
  # Installing an i386 package upgrades its amd64 twin to the same version.
  gcc-multilib g++-multilib libcurl4:i386 libcurl4-openssl-dev:i386 libgtest-dev:i386
  # ... and the loopback test server and its fixture, built 32-bit as well.
  libcpp-httplib-dev:i386 libssl-dev:i386 zlib1g-dev:i386 libbrotli-dev:i386
  # 32-bit Windows: the cross compiler (its posix flavour has std::thread),
  # wine to run the cross-built tests (dpkg-dev above for `apt-get source curl`).
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev wine wine32
  # The Windows kit: llvm-dlltool makes the import library MSVC's linker
  # takes; clang and lld-link link a test host with it as MSVC would.
  llvm clang lld
)
if [ -n "${DRAVOK_EXTRA_PACKAGES:-}" ]; then
  # shellcheck disable=SC2206
  packages+=(${DRAVOK_EXTRA_PACKAGES})
fi

if [ "$base_only" -eq 1 ]; then
  cross_packages=()
fi

need_update=0
if [ "$base_only" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "== adding the i386 architecture"
  $sudo_cmd dpkg --add-architecture i386
  need_update=1
fi

# The tests' libcurl.dll is built from Debian's own curl sources: enable the
# source lines of the archives already configured (deb822 and one-line forms).
[ "$base_only" -eq 1 ] || for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  if grep -q '^Types: deb$' "$f"; then
    echo "== enabling source packages in $f"
    $sudo_cmd sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    need_update=1
  fi
done
if [ "$base_only" -eq 0 ] && [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
   ! grep -q '^deb-src ' /etc/apt/sources.list; then
  echo "== enabling source packages in /etc/apt/sources.list"
  grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo_cmd tee -a /etc/apt/sources.list >/dev/null
  need_update=1
fi

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
missing_cross=()
[ ${#cross_packages[@]} -eq 0 ] || mapfile -t missing_cross < <(missing_of "${cross_packages[@]}")
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_cross[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  $sudo_cmd "${apt_get[@]}" update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd "${apt_get[@]}" install -y -qq "${missing[@]}" >/dev/null
fi
if [ ${#missing_cross[@]} -gt 0 ]; then
  echo "== installing: ${missing_cross[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd "${apt_get[@]}" install -y -qq --no-install-recommends \
    "${missing_cross[@]}" >/dev/null
fi

# The code-page tests need a GBK locale.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.gbk$'; then
  echo "== generating the zh_CN.GBK locale"
  $sudo_cmd localedef -i zh_CN -f GBK zh_CN.GBK
fi
