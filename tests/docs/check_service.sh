#!/usr/bin/env bash
# The system service as systemd reads it, with ExecStart on the built program:
# no error and no warning. Skipped (77) where systemd-analyze is missing.
#
#   check_service.sh UNIT VXGSMD
set -euo pipefail
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze here"; exit 77; }
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$2|" "$1" >"$scratch/vxgsmd.service"
# The manual pages are not installed yet; whether they are is the package's test.
out="$(systemd-analyze verify --man=no "$scratch/vxgsmd.service" 2>&1)" ||
  { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze has something to say:"; echo "$out"; exit 1; }
