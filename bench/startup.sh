#!/usr/bin/env bash
# Start-up time of the desktop program (bench/startup.py) in a private network and mount
# namespace. Takes the program of a test build, which has the socket the measurement asks:
# the given build directory's when it has one, else build-test's. Run as root.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir=${1:-build-test}
program=""
for d in "$dir" "$here/../build-test"; do
  if [ -x "$d/src/app/ovelindns" ] && grep -q OVELIN_TEST_SOCKET "$d/src/app/ovelindns"; then
    program="$(cd "$d" && pwd)/src/app/ovelindns"
    break
  fi
done
if [ -z "$program" ]; then
  echo "startup: needs a test build's desktop program (ninja -C build-test ovelindns); skipped"
  exit 0
fi
for tool in Xvfb dbus-daemon python3; do
  command -v "$tool" >/dev/null || { echo "startup: $tool is missing (scripts/install-deps test); skipped"; exit 0; }
done
exec unshare --net --mount -- sh -c 'ip link set lo up && exec python3 "$0" "$1"' "$here/startup.py" "$program"
