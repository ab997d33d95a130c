#!/bin/sh
# The desktop entries of the built app package as a desktop meets them: the menu's entry and the
# session's autostart entry, which starts the app in tray mode after every login, both accepted
# by desktop-file-validate; the autostart entry is a conffile, so that an administrator's change
# (Hidden=true to turn it off for everyone) survives upgrades.
#
#   check_app_entries.sh PACKAGES_DIR VERSION
set -eu
deb=$(ls "$1"/quillon-dudo-app_"$2"_*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
fail() { echo "app entries: $*" >&2; exit 1; }

menu=$work/root/usr/share/applications/quillon-dudo-app.desktop
autostart=$work/root/etc/xdg/autostart/quillon-dudo-app.desktop
[ -f "$menu" ] || fail "no menu entry in $deb"
[ -f "$autostart" ] || fail "no autostart entry /etc/xdg/autostart/quillon-dudo-app.desktop in $deb"
desktop-file-validate "$menu" || fail "desktop-file-validate refuses the menu entry"
desktop-file-validate "$autostart" || fail "desktop-file-validate refuses the autostart entry"
grep -qx 'Exec=quillon-dudo-app --tray' "$autostart" || fail "the autostart entry does not start the tray: $(grep ^Exec= "$autostart")"
grep -qx 'Exec=quillon-dudo-app' "$menu" || fail "the menu entry does not open the window: $(grep ^Exec= "$menu")"
grep -qx /etc/xdg/autostart/quillon-dudo-app.desktop "$work/control/conffiles" 2>/dev/null ||
    fail "the autostart entry is not a conffile"
echo "app entries: menu and autostart entries valid; autostart runs quillon-dudo-app --tray"
