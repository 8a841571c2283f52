#!/usr/bin/env bash
# Builds and installs Velto (velto, the pmset tool, the helper, velto-codesign, the systemd units
# and the polkit policy; see README), then runs velto with the given arguments (default: status).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target velto pmset VeltoPrivilegedHelper velto-codesign >/dev/null
cmake --install build/default >/dev/null
if [ "$#" -eq 0 ]; then
  set -- status
fi
exec velto "$@"
