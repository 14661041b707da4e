#!/usr/bin/env bash
# Installs the built ombrix-core and its systemd system unit, then enables
# and (re)starts the service. Running it again upgrades in place.
#
#   scripts/setup.sh release && sudo scripts/install.sh
#
# Options:
#   --bin PATH      the core to install (default: build/release/bin/ombrix-core)
#   --prefix DIR    where it goes (default: /usr/local; the unit is adjusted)
#   --no-start      install only; do not enable or restart the service
# DESTDIR=/some/root installs into that tree instead (packaging, tests) and
# never touches the running system.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/release/bin/ombrix-core
prefix=/usr/local
start=1
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --no-start) start=0; shift ;;
    *) echo "usage: $0 [--bin PATH] [--prefix DIR] [--no-start]" >&2; exit 2 ;;
  esac
done
dest=${DESTDIR:-}
DESTDIR=$dest
PREFIX=$prefix
case "$prefix" in
  /*) ;;
  *) echo "--prefix must be an absolute path" >&2; exit 2 ;;
esac
if [ ! -x "$bin" ]; then
  echo "no built core at $bin: build it first with scripts/setup.sh release" >&2
  exit 1
fi
if [ -z "$dest" ] && [ "$(id -u)" -ne 0 ]; then
  echo "run as root (sudo $0), or set DESTDIR" >&2
  exit 1
fi

unit_dir="$dest/etc/systemd/system"
conf_dir="$dest/etc/ombrix"
doc_dir="$dest$prefix/share/doc/ombrix"

install -d -m 0755 "$dest$prefix/bin" "$unit_dir" "$doc_dir"
# A new file renamed over the old one: a running core keeps its executable.
install -m 0755 "$bin" "$dest$prefix/bin/.ombrix-core.new"
mv -f "$dest$prefix/bin/.ombrix-core.new" "$dest$prefix/bin/ombrix-core"

# The desktop shell, when it was built beside the core, with its menu entry
# and icon.
desktop_bin="$(dirname "$bin")/ombrix-desktop"
if [ -x "$desktop_bin" ]; then
  install -m 0755 "$desktop_bin" "$dest$prefix/bin/.ombrix-desktop.new"
  mv -f "$dest$prefix/bin/.ombrix-desktop.new" "$dest$prefix/bin/ombrix-desktop"
fi
install -Dm644 packaging/desktop/ombrix.desktop "$DESTDIR$PREFIX/share/applications/ombrix.desktop"
install -Dm644 src/webui/assets/favicon.svg "$DESTDIR$PREFIX/share/icons/hicolor/scalable/apps/ombrix.svg"

# The unit names the core and its documentation under the chosen prefix.
sed -e "s|/usr/local/|$prefix/|g" packaging/systemd/ombrix.service >"$unit_dir/.ombrix.service.new"
chmod 0644 "$unit_dir/.ombrix.service.new"
mv -f "$unit_dir/.ombrix.service.new" "$unit_dir/ombrix.service"
install -m 0644 docs/running-as-a-service.md "$doc_dir/running-as-a-service.md"

# Start options: an example the first time, never overwritten. Readable by
# root only: it may hold a console token.
if [ ! -e "$conf_dir/ombrix.env" ]; then
  install -d -m 0755 "$conf_dir"
  install -m 0600 packaging/systemd/ombrix.env "$conf_dir/ombrix.env"
fi

echo "installed $dest$prefix/bin/ombrix-core and $unit_dir/ombrix.service"
if [ -n "$dest" ]; then exit 0; fi
if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null; then
  echo "systemd is not running here: start $prefix/bin/ombrix-core --headless yourself"
  exit 0
fi
systemctl daemon-reload
if [ "$start" = 1 ]; then
  systemctl enable ombrix.service
  systemctl restart ombrix.service
  echo "ombrix is running: systemctl status ombrix; logs: journalctl -u ombrix"
fi
