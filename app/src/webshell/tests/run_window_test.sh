#!/bin/sh
# Runs one window-test binary with a desktop of its own: HOME and the XDG folders in a
# fresh temporary folder, a private session bus (dbus-run-session) and a virtual X
# screen on a free display (xvfb-run -a), so window tests may run side by side.
#
#   run_window_test.sh <test binary> [arguments...]
set -eu

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelto-window-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/state" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/runtime"
# No accessibility bus: nothing here reads it, and starting one costs seconds.
export NO_AT_BRIDGE=1 GTK_A11Y=none
# Xvfb has no GPU: WebKit's DMA-BUF renderer then paints nothing into the window, so a
# screenshot would show an empty frame. The shared-memory renderer paints the page.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# The leak check of a sanitized build leaves out the desktop libraries' own leaks.
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/window_lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# -noreset: by default the server resets itself whenever its last client leaves, and a
# test that starts its next program in that moment finds no display ("the display could
# not be opened"); on a loaded machine the reset takes long enough for that to happen.
status=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@" || status=$?
exit "$status"
