#!/usr/bin/env bash
# Fails when a product source file includes a header of a layer it may not use (the
# table and the allowed directions are in cmake/SonveltLayers.cmake). Links are checked
# by the same table whenever CMake configures the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
exec cmake -P cmake/SonveltLayers.cmake
