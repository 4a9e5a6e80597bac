#!/usr/bin/env bash
# The run command: installs what is missing, builds into build/, writes a development
# settings file (the simulated engine, a token directory under build/, the diagnostic log
# on) and starts ovkhost on http://127.0.0.1:8080 with the demo page and its admin socket
# under build/dev for ovkctl. Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)" --target ovkhost ovkctl ovkplug ovk_engines

json_string() {  # a JSON string literal for $1
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

dev="$root/build/dev"
mkdir -p "$dev/keystead"
cat > "$dev/settings.json" <<JSON
{
  "FILELOCALE": $(json_string "$root/build/engines/full/"),
  "InstallDir": $(json_string "$dev/keystead/"),
  "OvkPluginLogLevel": 1
}
JSON
export OVK_SETTINGS="$dev/settings.json"
# The simulated engine's key and installed applets stay in the build tree too.
export TPXSIM_STATE_DIR="${TPXSIM_STATE_DIR:-$dev/engine-state}"

# The admin socket in the build tree too, so ovkctl works where XDG_RUNTIME_DIR is unset.
admin="$dev/admin/admin.sock"
args=(--plugin "$root/build/libovkplug.so" --listen 127.0.0.1:8080 --admin-socket "$admin")
if [ -d "$root/web" ]; then
  args+=(--web "$root/web")
fi
echo "run: settings in $OVK_SETTINGS"
echo "run: open http://127.0.0.1:8080/ in a browser"
echo "run: look after it with: build/ctl/ovkctl --admin-socket $admin status"
exec "$root/build/host/ovkhost" "${args[@]}" "$@"
