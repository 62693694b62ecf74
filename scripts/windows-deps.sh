#!/usr/bin/env bash
# Builds the dependencies of the Windows cross-build that Debian packages only
# for Linux (OpenSSL, yaml-cpp, GoogleTest) as static MinGW-w64 libraries,
# from Debian's own source packages fetched through apt, into a cache outside
# the checkout:
#
#   ${QUOLL_CACHE:-$HOME/.cache/quoll}/windows/
#     openssl-<debian version>/     include/, lib/libcrypto.a, lib/libssl.a
#     yaml-cpp-<debian version>/    include/, lib/libyaml-cpp.a, lib/cmake/yaml-cpp/
#     googletest-<debian version>/  include/, lib/libg{test,mock}{,_main}.a, lib/cmake/GTest/
#     headers/                      only symlinks: boost, nlohmann, toml++
#     prefixes.cmake                the above for cmake/mingw-w64.cmake
#
# Each build is staged and renamed into place when complete, so an interrupted
# one is redone and a finished one is kept until Debian has a new version (or
# its recipe here changes). Progress goes to stderr; the last and only line on
# stdout is the folder to give CMake as -DQUOLL_WINDOWS_DEPS.
#
#   scripts/windows-deps.sh                 build what is missing, print the folder
#   scripts/windows-deps.sh --print-prefix  print the folder only
#   scripts/windows-deps.sh --refresh       re-read Debian's source index first
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
toolchain=$(dirname "$here")/cmake/mingw-w64.cmake
out=${QUOLL_CACHE:-$HOME/.cache/quoll}/windows
triple=x86_64-w64-mingw32

refresh=0
for arg in "$@"; do
  case $arg in
    --print-prefix) mkdir -p "$out" && (cd "$out" && pwd) && exit 0 ;;
    --refresh) refresh=1 ;;
    -h|--help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "windows-deps: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

# The cross compilers, MinGW's zlib, Wine, GoogleTest's sources and
# dpkg-source. install-deps.sh checks every package it knows one by one, which
# takes seconds, so it only runs when something this script uses is missing.
extras=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
        wine wine64 googletest dpkg-dev)
installed=$(dpkg-query -W -f='${Status}\n' "${extras[@]}" libssl-dev 2>/dev/null |
            grep -c 'install ok installed' || true)
if [ "$installed" -ne $((${#extras[@]} + 1)) ] ||
   [ ! -d /usr/include/boost ] || [ ! -d /usr/include/nlohmann ] || [ ! -d /usr/include/toml++ ]; then
  # It talks on stdout, which is reserved for the folder.
  "$here/install-deps.sh" "${extras[@]}" >&2
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
# Two builds at once (make -j) would race for the same folders.
exec 9>"$out/.lock"
flock 9

# Sources, build trees and staged installs, beside the results so that a
# finished install is renamed into place in one step. A run that was killed
# left its own behind; nobody else uses them while we hold the lock.
rm -rf "$out"/.work.*
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/logs"
log=/dev/null

# Runs a command with its output in $log; shows the end of the log if it fails.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    say "failed: $*"
    tail -n 30 "$log" | sed 's/^/  | /' >&2
    say "whole log: $log"
    return 1
  fi
}

# Debian's source index, kept in the cache beside the builds. apt is pointed
# at private lists and caches only, so the machine's own apt state is never
# touched and no lock of it is taken.
apt_dir=$out/.apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
# apt's download user cannot enter root's home; the files are checked against
# the signed index either way.
if [ "$(id -u)" -eq 0 ]; then apt_opts+=(-o APT::Sandbox::User=root); fi

# The index is read again when the machine's own lists are newer than ours, so
# the versions built follow what this machine sees of Debian without a network
# round trip on every run.
index_is_stale() {
  [ "$refresh" = 1 ] || [ ! -e "$apt_dir/stamp" ] ||
    [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*InRelease' -newer "$apt_dir/stamp" -print -quit)" ]
}

update_index() {
  local mirror codename
  mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
  codename=$(awk -F= '$1 == "VERSION_CODENAME" { print $2 }' /etc/os-release)
  if [ -z "$mirror" ] || [ -z "$codename" ]; then
    die "cannot tell the Debian mirror and release of this machine"
  fi
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The main suite only: security updates' source files are not always on the mirror.
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$mirror" "$codename" >"$apt_dir/sources.list"
  log=$out/logs/apt-update.log
  : >"$log"
  if quietly apt-get "${apt_opts[@]}" update; then
    touch "$apt_dir/stamp"
  elif [ -e "$apt_dir/stamp" ]; then
    say "keeping the source index read before"
  else
    return 1
  fi
}

# Newest version of a source package in the index.
source_version() {
  local best='' v
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }')
  [ -n "$best" ] || die "no source package $1 in the index ($apt_dir/sources.list)"
  echo "$best"
}

# Fetches a source package by apt and unpacks it, with Debian's patches (the
# security fixes of the Linux package are in them), into $work/<package>.
fetch_source() {
  local pkg=$1 version=$2
  mkdir -p "$work/download"
  (cd "$work/download" && quietly apt-get "${apt_opts[@]}" source --download-only "$pkg=$version")
  # --no-check: the .dsc's uploader signature needs keyrings we do not have;
  # apt has already checked every file against the signed index.
  quietly dpkg-source --no-check -x "$work/download/${pkg}_${version#*:}.dsc" "$work/$pkg"
}

# Each build_<name> gets the final prefix and installs under $stage (DESTDIR),
# so that paths written into installed files name the final place.
build_openssl() {
  local prefix=$1
  fetch_source openssl "$openssl_version"
  cd "$work/openssl"
  quietly ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$triple- \
    CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib
  # Where OpenSSL looks for its config file, engines and providers at run time
  # is compiled in. Derived from the prefix, a Windows program would look in
  # \root\.cache\... on the current drive, where any user may create folders.
  # These are OpenSSL's own Windows defaults, writable by administrators only.
  # Set here, not by --openssldir: Configure takes C:/... for a relative path.
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
              ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
              MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  quietly make -j"$(nproc)" "${dirs[@]}" build_libs
  quietly make "${dirs[@]}" DESTDIR="$stage" install_dev
}

cmake_build() {  # prefix source-dir cmake-options...
  local prefix=$1 src=$2
  shift 2
  quietly cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  quietly cmake --build "$work/build" -j "$(nproc)"
  quietly env DESTDIR="$stage" cmake --install "$work/build"
}

build_yaml_cpp() {
  fetch_source yaml-cpp "$yaml_cpp_version"
  cmake_build "$1" "$work/yaml-cpp" -DYAML_BUILD_SHARED_LIBS=OFF \
    -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF
}

build_googletest() {
  cmake_build "$1" /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

compiler=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)

# Makes $out/<name>-<version> unless it is there, built by the same recipe
# (the build function, and for CMake builds the shared CMake steps and the
# toolchain file) and compiler; older versions of it are removed once the new
# one is in place.
ensure() {
  local name=$1 version=$2 builder=$3
  local dest=$out/$name-${version//:/_} recipe started=$SECONDS
  recipe=$({
    declare -f "$builder"
    if [[ $(declare -f "$builder") == *cmake_build* ]]; then declare -f cmake_build; cat "$toolchain"; fi
    echo "$compiler"
  } | sha256sum | cut -c1-16)
  if [ "$(cat "$dest/.recipe" 2>/dev/null)" = "$recipe" ]; then
    say "$name $version: cached"
    return
  fi
  say "$name $version: building (log: $out/logs/$name.log)"
  log=$out/logs/$name.log
  : >"$log"
  stage=$work/stage-$name
  rm -rf "$work/build"
  ("$builder" "$dest")
  [ -d "$stage$dest/lib" ] || die "$name: nothing was installed"
  echo "$recipe" >"$stage$dest/.recipe"
  # Renames only, so that a build using the cache meanwhile hardly notices.
  if [ -e "$dest" ]; then mv "$dest" "$work/replaced-$name"; fi
  mv "$stage$dest" "$dest"
  local old
  for old in "$out/$name"-*; do
    if [ "$old" != "$dest" ]; then rm -rf "$old"; fi
  done
  say "$name $version: built in $((SECONDS - started)) s"
}

# Only index look-ups are needed to tell whether the builds are current.
if index_is_stale; then
  update_index
fi
openssl_version=$(source_version openssl)
yaml_cpp_version=$(source_version yaml-cpp)
googletest_version=$(dpkg-query -W -f='${Version}' googletest)

# Same OpenSSL API on both targets: the Linux build uses libssl-dev.
linux_openssl=$(dpkg-query -W -f='${Version}' libssl-dev)
if [ "$(cut -d. -f1,2 <<<"${openssl_version#*:}")" != "$(cut -d. -f1,2 <<<"${linux_openssl#*:}")" ]; then
  die "Debian's openssl source is $openssl_version but libssl-dev is $linux_openssl"
fi

# The copyright file of a source package built into quoll.exe, beside its
# build, for the release's third-party notices. A fresh build has the source
# unpacked already; one cached before builds kept it is fetched again once.
keep_copyright() {
  local name=$1 version=$2
  local dest=$out/$name-${version//:/_}
  [ -e "$dest/copyright" ] && return
  if [ ! -e "$work/$name/debian/copyright" ]; then
    log=$out/logs/$name-copyright.log
    : >"$log"
    fetch_source "$name" "$version"
  fi
  cp "$work/$name/debian/copyright" "$dest/copyright.part"
  mv "$dest/copyright.part" "$dest/copyright"
}

ensure openssl "$openssl_version" build_openssl
ensure yaml-cpp "$yaml_cpp_version" build_yaml_cpp
ensure googletest "$googletest_version" build_googletest
keep_copyright openssl "$openssl_version"
keep_copyright yaml-cpp "$yaml_cpp_version"

# Header-only libraries from the host's packages. Only their own folders are
# linked: /usr/include itself would put glibc's headers in front of MinGW's.
mkdir -p "$out/headers"
for dir in boost nlohmann toml++; do
  [ -d "/usr/include/$dir" ] || die "/usr/include/$dir is missing"
  ln -sfn "/usr/include/$dir" "$out/headers/$dir"
done

openssl_root=$out/openssl-${openssl_version//:/_}
yaml_cpp_root=$out/yaml-cpp-${yaml_cpp_version//:/_}
gtest_root=$out/googletest-${googletest_version//:/_}
openssl_libs=$(sed -n 's/^Libs\.private: *//p' "$openssl_root/lib/pkgconfig/libcrypto.pc" | sed 's/-l//g; s/[[:space:]]*$//')
# Rewritten only when it changes, so that CMake re-configures only then.
cat >"$work/prefixes.cmake" <<EOF
# Written by scripts/windows-deps.sh; included by cmake/mingw-w64.cmake.
set(QUOLL_WINDOWS_DEPS_DIR "$out")
set(QUOLL_WINDOWS_OPENSSL_VERSION "$openssl_version")
set(QUOLL_WINDOWS_OPENSSL_ROOT "$openssl_root")
set(QUOLL_WINDOWS_YAML_CPP_VERSION "$yaml_cpp_version")
set(QUOLL_WINDOWS_YAML_CPP_ROOT "$yaml_cpp_root")
set(QUOLL_WINDOWS_GTEST_VERSION "$googletest_version")
set(QUOLL_WINDOWS_GTEST_ROOT "$gtest_root")
set(QUOLL_WINDOWS_DEP_ROOTS "$openssl_root" "$yaml_cpp_root" "$gtest_root")
# Holds only boost/, nlohmann/ and toml++/: add it to the include path.
set(QUOLL_WINDOWS_HEADERS "$out/headers")
set(OPENSSL_ROOT_DIR "$openssl_root")
# What static libcrypto needs from Windows, from its libcrypto.pc; FindOpenSSL
# adds only ws2_32 and crypt32.
set(QUOLL_WINDOWS_OPENSSL_SYSTEM_LIBS $openssl_libs)
EOF
if ! cmp -s "$work/prefixes.cmake" "$out/prefixes.cmake"; then
  mv "$work/prefixes.cmake" "$out/prefixes.cmake"
fi

echo "$out"
