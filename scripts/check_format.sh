#!/usr/bin/env bash
# Fails when a C++ source of the project is not formatted as .clang-format says: lists
# each file that clang-format would change (with --diff, also how) and changes nothing.
# Usage: scripts/check_format.sh [--diff]
# Uses $CLANG_FORMAT when set, else clang-format-14, else clang-format from PATH. The
# style is written for clang-format 14; another version may format some lines otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

show_diff=0
case "${1:-}" in
  "") ;;
  --diff) show_diff=1 ;;
  *) echo "usage: scripts/check_format.sh [--diff]" >&2; exit 2 ;;
esac

if [ -n "${CLANG_FORMAT:-}" ]; then
  tool=$CLANG_FORMAT
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check_format: CLANG_FORMAT=$tool is not an executable program" >&2
    exit 2
  fi
elif command -v clang-format-14 >/dev/null 2>&1; then
  tool=clang-format-14
elif command -v clang-format >/dev/null 2>&1; then
  tool=clang-format
else
  echo "check_format: neither clang-format-14 nor clang-format is on PATH;" \
       "install clang-format 14 (Debian/Ubuntu: apt-get install clang-format-14)" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "check_format: no .clang-format at the top of the tree" >&2
  exit 2
fi
version=$("$tool" --version)
case "$version" in
  *"version 14."*) ;;
  *) echo "check_format: warning: $tool is not clang-format 14 ($version); the style is written" \
          "for 14 and other versions format some lines differently" >&2 ;;
esac

dirs=(framework audio_output renderer logging platform host tests bench tools)
existing=()
for d in "${dirs[@]}"; do
  [ -d "$d" ] && existing+=("$d")
done
mapfile -d '' files < <(find "${existing[@]}" -name build -prune -o -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' \) -print0 | sort -z)
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no C++ sources found under ${dirs[*]}" >&2
  exit 2
fi

# A .clang-format that clang-format cannot read fails once here rather than once a file.
if ! config_error=$("$tool" --style=file --fallback-style=none --dump-config "${files[0]}" 2>&1 >/dev/null); then
  echo "check_format: $tool cannot use .clang-format:" >&2
  echo "$config_error" | sed 's/^/    /' >&2
  exit 2
fi

# Each file is formatted to a temporary copy and compared, several at a time; a file
# clang-format cannot format (a broken .clang-format, an unreadable file) is a failure too.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
check_files() {
  local f out
  for f in "$@"; do
    out="$scratch/$$.$RANDOM"
    if ! "$tool" --style=file --fallback-style=none "$f" >"$out" 2>"$out.error"; then
      { echo "check_format: $tool failed on $f:"; sed 's/^/    /' "$out.error"; } >&2
      echo "broken $f"
    elif ! cmp -s "$f" "$out"; then
      echo "differ $f"
    fi
    rm -f "$out" "$out.error"
  done
}
export -f check_files
export tool scratch
jobs=$(nproc 2>/dev/null || echo 2)
mapfile -t results < <(printf '%s\0' "${files[@]}" | xargs -0 -n 8 -P "$jobs" bash -c 'check_files "$@"' _ | sort)
differ=()
broken=()
for r in "${results[@]}"; do
  case "$r" in
    "differ "*) differ+=("${r#differ }") ;;
    "broken "*) broken+=("${r#broken }") ;;
  esac
done
if [ "$show_diff" -eq 1 ]; then
  for f in "${differ[@]}"; do
    "$tool" --style=file --fallback-style=none "$f" | diff -u --label "a/$f" --label "b/$f" "$f" - || true
  done
fi

if [ ${#broken[@]} -gt 0 ]; then
  echo "check_format: $tool failed on ${#broken[@]} file(s):" >&2
  printf '  %s\n' "${broken[@]}" >&2
fi
if [ ${#differ[@]} -gt 0 ]; then
  echo "check_format: ${#differ[@]} of ${#files[@]} file(s) differ from .clang-format ($tool):"
  printf '  %s\n' "${differ[@]}"
  echo "check_format: scripts/check_format.sh --diff shows the changes; $tool -i --style=file FILE applies them"
fi
if [ ${#broken[@]} -gt 0 ] || [ ${#differ[@]} -gt 0 ]; then
  exit 1
fi
echo "check_format: ${#files[@]} files formatted as .clang-format says ($tool)"
