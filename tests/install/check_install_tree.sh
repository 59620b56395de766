#!/bin/sh
# Installs the build into a scratch DESTDIR and checks what a package would hold:
#   check_install_tree.sh BUILD_DIR APP_ID
# Exit 77 (skipped) when a checking tool is missing; scripts/test installs them.
set -eu
build=$1
app_id=$2
for tool in desktop-file-validate appstreamcli man; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
cd "$dest"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

expected="usr/bin/relay-console usr/bin/relay-sim usr/bin/relay-ctl
usr/share/applications/$app_id.desktop usr/share/metainfo/$app_id.metainfo.xml
usr/share/icons/hicolor/scalable/apps/relay-console.svg
usr/share/man/man1/relay-console.1.gz usr/share/man/man1/relay-sim.1.gz usr/share/man/man1/relay-ctl.1.gz
usr/share/doc/relay-console/copyright usr/share/doc/relay-console/changelog.gz
usr/share/doc/relay-console/README.md.gz
usr/share/relay-console/translations/relay-console_en.qm
usr/sbin/relay-busd usr/lib/systemd/system/relay-busd@.service usr/share/man/man8/relay-busd.8.gz
usr/share/doc/relay-console/examples/relay-busd.conf"
for size in 16 22 24 32 48 64 128 256; do
    expected="$expected usr/share/icons/hicolor/${size}x${size}/apps/relay-console.png"
done
for file in $expected; do
    [ -f "$file" ] || fail "not installed: $file"
done
# Nothing outside the folders a package of programs may use; nothing in /etc to be a conffile.
stray=$(find . -type f | sed 's|^\./||' | grep -Ev '^usr/(s?bin|lib/systemd/system|lib/([^/]+/)?relay-console|share/(applications|metainfo|icons/hicolor|man/man[18]|doc/relay-console|relay-console/translations))/' || true)
[ -z "$stray" ] || fail "installed outside the expected folders: $stray"
for program in usr/bin/* usr/sbin/*; do
    [ -x "$program" ] || fail "not executable: $program"
done

# The README's pictures, where its links look for them beside the unpacked README.
doc=usr/share/doc/relay-console
pictures=$(gzip -dc "$doc/README.md.gz" | grep -o '](docs/[^)]*)' | sed 's/^](//; s/)$//' | sort -u)
[ -n "$pictures" ] || fail "the installed README shows no pictures"
for picture in $pictures; do
    [ -f "$doc/$picture" ] || fail "the README's picture is not installed: $doc/$picture"
done

desktop="usr/share/applications/$app_id.desktop"
metainfo="usr/share/metainfo/$app_id.metainfo.xml"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Icon=relay-console' "$desktop" || fail "desktop entry names another icon"
# On X11 a dock ties the window to its launcher by WM_CLASS, which Qt takes from the program's
# name (its desktop file name, set to the entry's id, serves Wayland).
grep -qx 'StartupWMClass=relay-console' "$desktop" || fail "desktop entry lacks StartupWMClass=relay-console"
# One name in the menu and the software centre.
desktop_name=$(sed -n 's/^Name=//p' "$desktop")
metainfo_name=$(sed -n 's|^ *<name>\(.*\)</name>$|\1|p' "$metainfo")
[ "$desktop_name" = "$metainfo_name" ] || fail "menu name '$desktop_name', metainfo name '$metainfo_name'"
# No invented home page or address anywhere in what is shipped.
placeholders=$(grep -rlE 'example\.(org|com|net)|\.invalid/' usr || true)
[ -z "$placeholders" ] || fail "placeholder addresses in: $placeholders"
appstreamcli validate --no-net "usr/share/metainfo/$app_id.metainfo.xml" >appstream.log 2>&1 \
    || { cat appstream.log; fail "appstreamcli validate"; }

for page in usr/share/man/man1/*.1.gz usr/share/man/man8/*.8.gz; do
    # A terminal that can show Chinese, and one that cannot.
    for locale in C.UTF-8 C; do
        warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
        [ -z "$warnings" ] || fail "LC_ALL=$locale man -l $page: $warnings"
    done
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "man -l $page renders no NAME section"
done

# The console loads the network libraries with its module, at the first gateway it opens.
if ldd usr/bin/relay-console | grep -q 'libQt6Network'; then
    fail "relay-console itself links Qt Network, which only its network module should"
fi
module=$(find usr/lib -path '*/relay-console/relay-console-network.so')
if [ -z "$module" ]; then
    fail "not installed: the network module usr/lib/.../relay-console/relay-console-network.so"
else
    ldd "$module" | grep -q 'libQt6Network' || fail "the network module lacks Qt Network"
fi

# The installed programs answer without a display.
for program in relay-console relay-sim relay-ctl; do
    version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "usr/bin/$program" --version) \
        || fail "$program --version failed"
    [ "$version" = "$program $RELAY_VERSION" ] || fail "$program --version printed '$version'"
done

version=$(usr/sbin/relay-busd --version) || fail "relay-busd --version failed"
[ "$version" = "relay-busd $RELAY_VERSION" ] || fail "relay-busd --version printed '$version'"
# The example configuration is one the service takes, and the unit runs the installed program.
check=$(usr/sbin/relay-busd --check --config usr/share/doc/relay-console/examples/relay-busd.conf 2>&1) \
    || fail "the example configuration does not pass --check: $check"
grep -qx 'ExecStart=/usr/sbin/relay-busd %i' usr/lib/systemd/system/relay-busd@.service \
    || fail "the unit does not run /usr/sbin/relay-busd"

[ "$failed" -eq 0 ] && echo "install tree complete: $(find . -type f | wc -l) files"
exit "$failed"
