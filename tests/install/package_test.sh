#!/usr/bin/env bash
# Package checks on what users really install: the .deb and the tarball built
# by cpack from this build, unpacked into temporary roots.
#
#   package_test.sh build  BUILD_DIR PACKAGE_DIR   # cpack into PACKAGE_DIR (the ctest fixture)
#   package_test.sh CHECK  BUILD_DIR PACKAGE_DIR   # one check on the built packages
#   package_test.sh prefix_install BUILD_DIR -     # cmake --install into temporary prefixes
#
# Environment (set by tests/install/CMakeLists.txt): ZELO_CMAKE, ZELO_CPACK, ZELO_VERSION,
# ZELO_PRODUCT_IDENTIFIER, ZELO_INSTALL_PREFIX.
set -euo pipefail

check=$1
build_dir=$2
package_dir=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_eq() {  # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

the_deb() {
  local debs=("$package_dir"/zelo-card-bridge_"$ZELO_VERSION"_*.deb)
  [[ -f "${debs[0]}" ]] || fail "no .deb in $package_dir (did install.packages_build pass?)"
  echo "${debs[0]}"
}

the_tarball() {
  local tarball="$package_dir/zelo-card-bridge-$ZELO_VERSION-Linux.tar.gz"
  [[ -f "$tarball" ]] || fail "no tarball in $package_dir"
  echo "$tarball"
}

unpacked_deb() {
  dpkg-deb -x "$(the_deb)" "$scratch/root"
  echo "$scratch/root"
}

build_packages() {
  rm -rf "$package_dir"
  mkdir -p "$package_dir"
  "$ZELO_CPACK" --config "$build_dir/CPackConfig.cmake" -B "$package_dir" -G "DEB;TGZ" >"$package_dir/cpack.log" 2>&1 ||
    { cat "$package_dir/cpack.log" >&2; fail "cpack failed"; }
  the_deb >/dev/null
  the_tarball >/dev/null
}

check_deb_version() {
  local root
  root=$(unpacked_deb)
  local out
  out=$("$root/usr/bin/zelo-card-bridge" --version)
  expect_eq "--version of the packaged binary" "zelo-card-bridge $ZELO_VERSION" "$out"
}

check_deb_control() {
  local deb root
  deb=$(the_deb)
  expect_eq Package zelo-card-bridge "$(dpkg-deb -f "$deb" Package)"
  expect_eq Version "$ZELO_VERSION" "$(dpkg-deb -f "$deb" Version)"
  expect_eq Maintainer "Quandel Company Limited" "$(dpkg-deb -f "$deb" Maintainer)"
  expect_eq Recommends pcscd "$(dpkg-deb -f "$deb" Recommends)"
  expect_eq Architecture "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
  [[ "$(dpkg-deb -f "$deb" Description)" == "ZeloID by Quandel Company Limited"* ]] ||
    fail "Description does not name the product: $(dpkg-deb -f "$deb" Description | sed -n 1p)"

  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  local depended=" $(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
  # The C++ runtime and Boost.JSON may be linked in; the check below covers them.
  for package in libpcsclite1 libsodium23 libc6; do
    [[ "$depended" == *" $package "* ]] || fail "Depends lacks $package: $depends"
  done

  # Every shared library the packaged binary loads must come from a package
  # named in Depends, or the .deb installs a binary that cannot start.
  root=$(unpacked_deb)
  local needed
  needed=$(objdump -p "$root/usr/bin/zelo-card-bridge" | awk '$1 == "NEEDED" { print $2 }')
  [[ -n "$needed" ]] || fail "objdump found no NEEDED entries"
  while read -r soname; do
    local path owner
    # awk reads to the end: quitting early would break ldconfig's pipe (pipefail).
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found { print $NF; found = 1 }')
    [[ -n "$path" ]] || fail "$soname is not installed on this machine"
    owner=$(owner_of "$path")
    [[ -n "$owner" ]] || fail "no package owns $path ($soname)"
    [[ "$depended" == *" $owner "* ]] || fail "the binary needs $soname from $owner, which Depends does not name: $depends"
  done <<<"$needed"

  # The versions must be at least what the binary's symbols need.
  if command -v dpkg-shlibdeps >/dev/null; then
    mkdir -p "$scratch/shlibs/debian"
    printf 'Source: zelo-card-bridge\n\nPackage: zelo-card-bridge\nArchitecture: any\n' >"$scratch/shlibs/debian/control"
    local required
    required=$(cd "$scratch/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/zelo-card-bridge" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
    [[ -n "$required" ]] || fail "dpkg-shlibdeps gave nothing for the packaged binary"
    while read -r package relation version; do
      [[ -n "$relation" ]] || continue
      local ours
      ours=$(tr ',' '\n' <<<"$depends" |
        awk -v p="$package" '$1 == p && $2 == "(>=" { v = $3; sub(/\)$/, "", v); print v }')
      [[ -n "$ours" ]] || fail "Depends names no minimum version of $package; the binary needs $relation $version"
      dpkg --compare-versions "$ours" ge "$version" ||
        fail "Depends asks $package >= $ours, but the binary needs $relation $version"
    done < <(tr ',' '\n' <<<"$required" | sed -E 's/^ *([^ ]+) *\((>=) *([^)]+)\).*/\1 \2 \3/; s/^ *([^ (]+) *$/\1/')
  else
    echo "note: dpkg-shlibdeps not installed; dependency versions not checked"
  fi
}

# The package that ships a library. dpkg records /lib or /usr/lib, whichever
# the package used, while the two are one folder on merged-/usr systems.
owner_of() {
  local path=$1 resolved candidate
  resolved=$(readlink -f "$path")
  for candidate in "$path" "$resolved" "${path#/usr}" "/usr${path#/usr}" "${resolved#/usr}" "/usr${resolved#/usr}"; do
    dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
  done
  return 0
}

check_agent_files() {  # ROOT PREFIX: the unit and the plist name PREFIX/bin/zelo-card-bridge
  local root=$1 prefix=$2
  local unit="$root$prefix/share/systemd/user/zelo-card-bridge.service"
  local plist="$root$prefix/share/zelo-card-bridge/$ZELO_PRODUCT_IDENTIFIER.plist"
  [[ -f "$unit" ]] || fail "no systemd user unit at $unit"
  [[ -f "$plist" ]] || fail "no launchd plist at $plist"
  [[ -x "$root$prefix/bin/zelo-card-bridge" ]] || fail "no binary at $root$prefix/bin"
  expect_eq "unit ExecStart" "ExecStart=$prefix/bin/zelo-card-bridge serve" "$(grep '^ExecStart=' "$unit")"
  expect_eq "unit Restart" "Restart=on-failure" "$(grep '^Restart=' "$unit")"
  expect_eq "unit RestartPreventExitStatus" "RestartPreventExitStatus=40 41" "$(grep '^RestartPreventExitStatus=' "$unit")"
  expect_eq "unit WantedBy" "WantedBy=default.target" "$(grep '^WantedBy=' "$unit")"
  if command -v systemd-analyze >/dev/null; then
    # verify wants the ExecStart binary to exist: point it at the unpacked one.
    local copy="$scratch/zelo-card-bridge.service" report
    sed "s#^ExecStart=$prefix/#ExecStart=$root$prefix/#" "$unit" >"$copy"
    report=$(systemd-analyze --man=no verify "$copy" 2>&1) || fail "systemd-analyze verify failed: $report"
    [[ -z "$report" ]] || fail "systemd-analyze verify warns: $report"
  else
    echo "note: systemd-analyze not installed; unit syntax not verified"
  fi
  if ! command -v python3 >/dev/null; then
    echo "note: python3 not installed; plist checked as text only"
    grep -q "<string>$ZELO_PRODUCT_IDENTIFIER</string>" "$plist" || fail "plist lacks its Label"
    grep -q "<string>$prefix/bin/zelo-card-bridge</string>" "$plist" || fail "plist does not name the binary"
    return 0
  fi
  local parsed
  parsed=$(python3 - "$plist" <<'EOF'
import json, plistlib, sys
with open(sys.argv[1], "rb") as f:
    print(json.dumps(plistlib.load(f), sort_keys=True))
EOF
  ) || fail "the plist does not parse"
  expect_eq "plist" \
    "{\"KeepAlive\": {\"SuccessfulExit\": false}, \"Label\": \"$ZELO_PRODUCT_IDENTIFIER\", \"ProgramArguments\": [\"$prefix/bin/zelo-card-bridge\", \"serve\"], \"RunAtLoad\": true}" \
    "$parsed"
}

check_deb_files() {
  local root
  root=$(unpacked_deb)
  check_agent_files "$root" /usr
  local man="$root/usr/share/man/man1/zelo-card-bridge.1"
  [[ -f "$man" ]] || fail "no man page at $man"
  local rendered
  rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$man" 2>"$scratch/man.err" | col -b)
  [[ ! -s "$scratch/man.err" ]] || fail "man -l complains: $(cat "$scratch/man.err")"
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES PRIVACY "SEE ALSO"; do
    grep -qx "$section" <<<"$rendered" || fail "the man page has no $section section"
  done
  # The exit status table lists every status with its code string.
  for row in "10 reader_not_found" "11 multiple_cards" "12 card_not_present" "13 card_removed" \
             "20 pcsc_failure" "21 unsupported_card" "22 apdu_failure" "30 decode_failure" \
             "31 invalid_citizen_id" "32 invalid_date" "33 unsupported_code" "40 service_failure" \
             "41 configuration_failure"; do
    grep -qE "^ +${row% *} +${row#* }:" <<<"$rendered" || fail "the man page lacks exit status $row"
  done
  grep -qE '^ +101 +fatal internal fault' <<<"$rendered" || fail "the man page lacks exit status 101"
  [[ -f "$root/usr/share/zelo-card-bridge/integration.md" ]] || fail "integration guide not installed"
  [[ -f "$root/usr/share/zelo-card-bridge/examples/token-issuer.mjs" ]] || fail "token issuer not installed"
  [[ -f "$root/usr/share/zelo-card-bridge/examples/browser-scan.js" ]] || fail "browser snippet not installed"
}

check_deb_status_without_pcscd() {
  local root
  root=$(unpacked_deb)
  # pcsc-lite looks for pcscd's socket here: a path where none can be makes the
  # check independent of any pcscd on this machine.
  local status=0
  PCSCLITE_CSOCK_NAME="$scratch/no-pcscd/pcscd.comm" \
    "$root/usr/bin/zelo-card-bridge" status >"$scratch/out" 2>"$scratch/err" || status=$?
  expect_eq "status exit status" 20 "$status"
  expect_eq "status stdout" "" "$(cat "$scratch/out")"
  expect_eq "status stderr" \
    "pcsc_failure: PC/SC initialization failed: The Smart card resource manager is not running" \
    "$(cat "$scratch/err")"
}

check_prefix_install() {
  # cmake --install writes agent files for the prefix it installs into, also
  # when staged through DESTDIR.
  local expected="bin/zelo-card-bridge
share/man/man1/zelo-card-bridge.1
share/systemd/user/zelo-card-bridge.service
share/zelo-card-bridge/$ZELO_PRODUCT_IDENTIFIER.plist
share/zelo-card-bridge/examples/browser-scan.js
share/zelo-card-bridge/examples/token-issuer.mjs
share/zelo-card-bridge/integration.md"
  local prefix="$scratch/prefix"
  "$ZELO_CMAKE" --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install --prefix failed"; }
  expect_eq "files under --prefix" "$expected" "$(cd "$prefix" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)"
  check_agent_files "" "$prefix"

  DESTDIR="$scratch/stage" "$ZELO_CMAKE" --install "$build_dir" --prefix /opt/zelo-card-bridge >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "cmake --install with DESTDIR failed"; }
  expect_eq "files under DESTDIR" "$expected" \
    "$(cd "$scratch/stage/opt/zelo-card-bridge" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)"
  check_agent_files "$scratch/stage" /opt/zelo-card-bridge
}

check_tarball_layout() {
  # The tarball holds the tree for the configured prefix; unpacked with -C /
  # its agent files name the binary it brings.
  mkdir -p "$scratch/root"
  tar -xzf "$(the_tarball)" -C "$scratch/root"
  check_agent_files "$scratch/root" "$ZELO_INSTALL_PREFIX"
  [[ -f "$scratch/root$ZELO_INSTALL_PREFIX/share/man/man1/zelo-card-bridge.1" ]] || fail "no man page in the tarball"
}

case "$check" in
  build) build_packages ;;
  deb_version) check_deb_version ;;
  deb_control) check_deb_control ;;
  deb_files) check_deb_files ;;
  deb_status_without_pcscd) check_deb_status_without_pcscd ;;
  tarball_layout) check_tarball_layout ;;
  prefix_install) check_prefix_install ;;
  *) fail "unknown check $check" ;;
esac
echo "ok: $check"
