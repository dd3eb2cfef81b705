#!/usr/bin/env bash
# Checks that the framework's folders form a strict order: a file may include
# headers of its own folder and of the folders listed before it, never of one
# listed after it (so the include graph between folders has no cycle), and
# nothing under src/framework includes the application. Prints every include
# that breaks the order; exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/../src/framework"

# Bottom to top; the README's layout line lists the same order.
layers=(core http design session filestore redisstore handlers pages dispatch server controller runner)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

status=0
for folder in */; do
  folder=${folder%/}
  [ "$(rank "$folder")" -ge 0 ] || continue
  own=$(rank "$folder")
  while IFS=: read -r file line include; do
    target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$include")
    case "$target" in
      */*) dep=${target%%/*} ;;
      *) [ -f "$folder/$target" ] && continue
         echo "$file:$line: includes \"$target\", which is not a framework header"; status=1; continue ;;
    esac
    r=$(rank "$dep")
    if [ "$r" -lt 0 ]; then
      echo "$file:$line: includes \"$target\" from an unknown folder"; status=1
    elif [ "$r" -gt "$own" ]; then
      echo "$file:$line: $folder includes $dep, which sits above it"; status=1
    fi
  done < <(grep -n -H -E '^#include "' "$folder"/* 2>/dev/null | grep -v '/assets/' || true)
done
for folder in */; do
  folder=${folder%/}
  [ "$folder" = assets ] && continue
  [ "$(rank "$folder")" -ge 0 ] || { echo "src/framework/$folder is in no layer"; status=1; }
done
[ "$status" -eq 0 ] && echo "framework layers in order: ${layers[*]}"
exit "$status"
