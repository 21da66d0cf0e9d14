#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent. Until the local development
# service exists this runs only the agent's one-shot paths.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
build/quarvel --version
build/quarvel --help || true
