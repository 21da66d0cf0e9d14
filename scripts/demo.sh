#!/usr/bin/env bash
# The one-command demo: installs what is missing, builds, starts the local development
# service (control API, SSH gateway, public URLs; state in .quarvel-dev/) and a small sample
# web app, then runs `quarvel http <port>` on that app in this terminal. Open the URL the
# dashboard shows; Ctrl+C stops the agent, and everything the demo started stops with it.
# Ports can be changed with DEMO_APP_PORT, DEMO_API_PORT, DEMO_SSH_PORT and DEMO_FRONT_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
dev="$PWD/.quarvel-dev"
app_port="${DEMO_APP_PORT:-3000}"
api_port="${DEMO_API_PORT:-8470}"
ssh_port="${DEMO_SSH_PORT:-2222}"
front_port="${DEMO_FRONT_PORT:-8080}"

scripts/install-deps.sh
echo "building (the first time takes a few minutes)…"
scripts/build.sh >/dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p -m 700 "$dev" "$dev/home" "$dev/site"

build/quarvel-devservice --state-dir "$dev" --api-port "$api_port" --ssh-port "$ssh_port" \
  --front-port "$front_port" --endpoint "demo=127.0.0.1:$app_port" >"$dev/devservice.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 150); do
  grep -q "^export QUARVEL_AUTHTOKEN=" "$dev/devservice.log" && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.2
done
if ! grep -q "^export QUARVEL_AUTHTOKEN=" "$dev/devservice.log"; then
  echo "the development service did not start:" >&2
  cat "$dev/devservice.log" >&2
  exit 1
fi
# Take the agent settings from the service's "export NAME='value'" lines, without eval.
while IFS= read -r line; do
  name="${line#export }"
  name="${name%%=*}"
  value="${line#*=\'}"
  export "$name=${value%\'}"
done < <(grep "^export QUARVEL_" "$dev/devservice.log")

cat >"$dev/site/index.html" <<'HTML'
<!doctype html>
<title>quarvel demo</title>
<h1>Hello through the tunnel</h1>
<p>This page is served on your machine and reached through quarvel's gateway.</p>
HTML
python3 -m http.server --bind 127.0.0.1 --directory "$dev/site" "$app_port" >"$dev/app.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$app_port") 2>/dev/null && break
  sleep 0.1
done

# The agent keeps its key and known_hosts under .quarvel-dev/home, never in your ~/.quarvel.
HOME="$dev/home" env -u QUARVEL_SSH_KEY build/quarvel http "$app_port"
