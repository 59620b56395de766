#!/bin/sh
# Every text the sources mark for translation has a finished English translation, and the
# translation file holds no text the sources no longer have:
#   check_translations.sh LUPDATE SOURCE_DIR TS_FILE...
set -eu
lupdate=$1
source_dir=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
for ts in "$@"; do
    copy="$scratch/$(basename "$ts")"
    cp "$ts" "$copy"
    "$lupdate" -silent -locations none "$source_dir/ui" "$source_dir/line" "$source_dir/port" "$source_dir/app" -ts "$copy"
    for kind in unfinished obsolete vanished; do
        found=$(grep -c "type=\"$kind\"" "$copy" || true)
        if [ "$found" -ne 0 ]; then
            echo "FAIL: $(basename "$ts"): $found $kind:"
            grep -B2 "type=\"$kind\"" "$copy" | grep '<source>' | sed 's/^ */    /'
            failed=1
        fi
    done
    cmp -s "$ts" "$copy" || { echo "FAIL: $(basename "$ts") is not what lupdate makes of the sources:"; diff "$ts" "$copy" | head -20; failed=1; }
done
[ "$failed" -eq 0 ] && echo "translations complete: $*"
exit "$failed"
