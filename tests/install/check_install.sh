#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses the product from there only:
# sonvelt-play renders a sample into a WAV file through the installed plug-in, every
# installed RUNPATH is relative to the binary, and a small host program builds against
# the installed package through find_package(Sonvelt) and through pkg-config.
# Usage: check_install.sh BUILD_DIR MAKE_SAMPLE SOURCE_DIR
set -euo pipefail
build=$1 make_sample=$2 source=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/sonvelt-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/sonvelt-play lib/sonvelt.so lib/libsonvelt_platform.so lib/libQAV_Logging.so \
            lib/libqav_framework.a include/sonvelt/framework/plugin.h lib/cmake/Sonvelt/SonveltConfig.cmake \
            lib/pkgconfig/sonvelt.pc; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done

# Every RUNPATH element of the installed binaries starts at the binary itself.
for file in bin/sonvelt-play lib/sonvelt.so lib/libsonvelt_platform.so; do
  runpath=$(readelf -d "$prefix/$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  IFS=: read -ra elements <<<"$runpath"
  for element in "${elements[@]}"; do
    case "$element" in
      '$ORIGIN'|'$ORIGIN/'*) ;;
      *) echo "$file: RUNPATH element '$element' is not relative to the binary"; exit 1 ;;
    esac
  done
done

# One second of 48 kHz stereo through the installed player and plug-in, from the
# prefix alone (no library path of the build).
"$make_sample" "$prefix/sample.flac" 1 48000 2
env -u LD_LIBRARY_PATH "$prefix/bin/sonvelt-play" -q -o "$prefix/out.wav" "$prefix/sample.flac"
size=$(stat -c %s "$prefix/out.wav")
expected=$((48000 * 2 * 4))  # 32-bit float frames of one second
if [ "$size" -lt $((expected * 9 / 10)) ]; then
  echo "out.wav holds $size bytes; one second is $expected"; exit 1
fi
echo "played from $prefix: out.wav $size bytes"

# A host program against the installed package, both ways. It uses only the framework's
# headers and identifier texts; the package adds a sanitizer build's run time. A cross
# build's test sets CMAKE_TOOLCHAIN_FILE (read by cmake) and CXXFLAGS.
cmake -S "$source/tests/install/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
[ "$("$prefix/consumer/consumer")" = "com.zelk.quorvane.interface.output" ]
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
c++ ${CXXFLAGS:-} -std=c++20 -DSONVELT_PLUGIN_PATH="\"$(pkg-config --variable=plugin sonvelt)\"" \
  "$source/tests/install/consumer/consumer.cpp" $(pkg-config --cflags --libs sonvelt) -o "$prefix/consumer-pc"
[ "$("$prefix/consumer-pc")" = "com.zelk.quorvane.interface.output" ]
echo "a host builds against the installed package (find_package and pkg-config)"
