#!/bin/sh
# Runs the setup-page browser tests with node's test runner:
#   run-tests.sh [--install-only] [test files...]   (default: every *.test.js here)
# Installs the locked dependencies with `npm ci` first when node_modules is
# missing or was installed from another package-lock.json.
set -eu
cd "$(dirname "$0")"

install_dependencies() {
  wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
  stamp=node_modules/.zelo-lock-sha256
  if [ "$(cat "$stamp" 2>/dev/null || true)" != "$wanted" ]; then
    npm ci --no-audit --no-fund --loglevel=error
    echo "$wanted" >"$stamp"
  fi
}

# Serialised: several ctest tests may start here at once.
lock="${TMPDIR:-/tmp}/zelo-browser-npm-$(pwd | sha256sum | cut -c1-16).lock"
exec 9>"$lock"
flock 9
install_dependencies
flock -u 9

if [ "${1:-}" = "--install-only" ]; then
  exit 0
fi
if [ "$#" -eq 0 ]; then
  set -- *.test.js
fi
exec node --test --test-reporter=spec "$@"
