#!/bin/sh
# Installs the build into a scratch prefix, then compiles and runs a small C
# host against the installed header and library, once through pkg-config and
# once as a CMake project that imports kavel::kavel.
# Arguments: build directory, scratch directory, host source, extra C flags,
# binary interface version, library version, program directory under the prefix.
set -eu
build=$1
scratch=$2
src=$3
extra=${4:-}
soversion=$5
version=$6
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
bindir="$prefix/$7"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

pc=$(find "$prefix" -name kavel.pc | head -n 1)
[ -n "$pc" ] || { echo "kavel.pc not installed"; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
libdir=$(cd "$(pkg-config --variable=libdir kavel)" && pwd)
includedir=$(pkg-config --variable=includedir kavel)
for f in "$libdir/libkavel.so" "$libdir/libkavel.so.$soversion" "$libdir/libkavel.so.$version" \
         "$includedir/kavel.h" "$includedir/kavel_version.h" "$bindir/kaveld" "$bindir/kavelsim" \
         "$libdir/cmake/kavel/kavelConfig.cmake" "$libdir/cmake/kavel/kavelConfigVersion.cmake"; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done

# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Wextra -Werror $extra -o "$scratch/host" "$src" $(pkg-config --cflags --libs kavel)
LD_LIBRARY_PATH="$libdir" "$scratch/host"

mkdir -p "$scratch/cmake-host"
{
  echo "cmake_minimum_required(VERSION 3.20)"
  echo "project(kavel_host C)"
  echo "find_package(kavel 1.6 REQUIRED)"
  echo "add_executable(host \"$src\")"
  echo "target_link_libraries(host PRIVATE kavel::kavel)"
} >"$scratch/cmake-host/CMakeLists.txt"
# The prefix alone finds the package under lib/; a library directory CMake
# does not search by itself (lib64 on Debian) is named as a consumer would.
where="$prefix"
[ "$libdir" = "$prefix/lib" ] || where="$prefix;$libdir/cmake"
cmake -S "$scratch/cmake-host" -B "$scratch/cmake-host/build" -DCMAKE_PREFIX_PATH="$where" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$scratch/cmake-host.log"
cmake --build "$scratch/cmake-host/build" >>"$scratch/cmake-host.log"
"$scratch/cmake-host/build/host"
