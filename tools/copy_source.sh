#!/usr/bin/env bash
# copy_source.sh TARGET: copies the source tree this script belongs to, as it stands and
# without build output, into TARGET, which must not exist yet. In a git checkout TARGET
# becomes a clone at the same commit holding the same changes (tracked files changed or
# deleted, untracked files git does not ignore), so that a build there names the same
# commit, changed or not, in SOURCE.txt; outside one, everything but build/ is copied.
set -euo pipefail
target=$(realpath -m "$1")
cd "$(dirname "$0")/.."
mkdir -p "$(dirname "$target")"
top=$(git rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$top" ] && [ "$(realpath "$top")" = "$(realpath .)" ]; then
  git clone --quiet --no-checkout . "$target"
  git -C "$target" checkout --quiet --detach "$(git rev-parse HEAD)"
  git ls-files -z --deleted | (cd "$target" && xargs -0 -r rm -f --)
  git ls-files -z --cached --others --exclude-standard --deduplicate |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$target"
else
  mkdir "$target"
  tar --exclude=./build -cf - . | tar -xf - -C "$target"
fi
