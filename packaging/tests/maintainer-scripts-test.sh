#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg runs them on an upgrade, a reinstall of the
# same version, a first install, a removal, a deconfigure and an aborted removal, against a
# stand-in systemctl that keeps each unit's enabled and active state and records every call
# (deb-systemd-invoke is the system's own, on top of it). They run in namespaces of their
# own: a private /run with /run/systemd/system, a private /var/lib and a /proc that shows
# only this test's processes, so the prerm finds and stops nothing of this machine.
# Usage: maintainer-scripts-test.sh [folder of postinst, prerm, postrm]   (default: packaging/debian)
# Exit 77 (skipped) when no namespace can be made here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "${1:-$here/../debian}" && pwd)

if [ "${MST_INSIDE:-}" != 1 ]; then
  command -v deb-systemd-invoke >/dev/null || { echo "skipped: no deb-systemd-invoke on this machine"; exit 77; }
  work=$(mktemp -d /tmp/tl-maintscripts.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  map=()
  [ "$(id -u)" -eq 0 ] || map=(--map-root-user)
  if ! unshare "${map[@]}" --mount --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: cannot make mount and process namespaces here (unshare)"
    exit 77
  fi
  rc=0
  MST_INSIDE=1 MST_WORK=$work unshare "${map[@]}" --mount --pid --fork --mount-proc "$0" "$scripts" || rc=$?
  exit $rc
fi

# Inside the namespaces.
work=$MST_WORK
mount -t tmpfs tl-run /run
mount -t tmpfs tl-varlib /var/lib
mountpoint -q /run && mountpoint -q /var/lib || { echo "FAILED: private /run and /var/lib not in place"; exit 1; }
mkdir -p /run/systemd/system "$work/bin" "$work/root"
real_invoke=$(command -v deb-systemd-invoke)

# The stand-in systemctl: state in $MST_STATE/<unit>.enabled and .active, one line a call in
# $MST_STATE/calls.
cat >"$work/bin/systemctl" <<'EOF'
#!/usr/bin/env bash
echo "systemctl $*" >>"$MST_STATE/calls"
args=()
for a in "$@"; do
  case "$a" in --quiet | -q | --system | --no-reload | --) ;; *) args+=("$a") ;; esac
done
verb=${args[0]:-}
units=("${args[@]:1}")
rc=0
for u in "${units[@]}"; do
  case "$verb" in
    enable) touch "$MST_STATE/$u.enabled" ;;
    disable) rm -f "$MST_STATE/$u.enabled" ;;
    start | restart) touch "$MST_STATE/$u.active"; echo "$u" >>"$MST_STATE/started" ;;
    try-restart) [ ! -e "$MST_STATE/$u.active" ] || echo "$u" >>"$MST_STATE/started" ;;
    stop) rm -f "$MST_STATE/$u.active" ;;
    is-enabled) if [ -e "$MST_STATE/$u.enabled" ]; then echo enabled; else echo disabled; rc=1; fi ;;
    is-active) if [ -e "$MST_STATE/$u.active" ]; then echo active; else echo inactive; rc=3; fi ;;
    *) echo "stand-in systemctl: unknown call: $*" >&2; exit 1 ;;
  esac
done
exit $rc
EOF
cat >"$work/bin/deb-systemd-invoke" <<EOF
#!/bin/sh
echo "deb-systemd-invoke \$*" >>"\$MST_STATE/calls"
exec $real_invoke "\$@"
EOF
chmod +x "$work/bin/systemctl" "$work/bin/deb-systemd-invoke"
export PATH="$work/bin:$PATH"
# deb-systemd-invoke asks $DPKG_ROOT/usr/sbin/policy-rc.d: none there.
export DPKG_ROOT=$work/root

units=(tilora-agent.service tilora-player.service)
failures=0

# state: both units "enabled active", "enabled", "active" or "" before the steps.
# steps: maintainer script calls as dpkg makes them, separated by ";".
# want: the state of both units after them; never_stopped: no stop call on the way;
# restarted: both units (re)started on the new files.
run_case() {
  local name=$1 state=$2 steps=$3 want=$4 never_stopped=$5 restarted=$6
  export MST_STATE=$work/state-${name// /-}
  rm -rf "$MST_STATE"
  mkdir -p "$MST_STATE"
  : >"$MST_STATE/calls"
  : >"$MST_STATE/started"
  for u in "${units[@]}"; do
    case " $state " in *" enabled "*) touch "$MST_STATE/$u.enabled" ;; esac
    case " $state " in *" active "*) touch "$MST_STATE/$u.active" ;; esac
  done
  local step ok=1 why=""
  IFS=';' read -ra list <<<"$steps"
  for step in "${list[@]}"; do
    read -ra words <<<"$step"
    if ! sh "$scripts/${words[0]}" "${words[@]:1}" >>"$MST_STATE/output" 2>&1; then
      ok=0
      why+=" ${words[*]} failed;"
    fi
  done
  local got=()
  for u in "${units[@]}"; do
    local s=""
    [ -e "$MST_STATE/$u.enabled" ] && s="enabled"
    [ -e "$MST_STATE/$u.active" ] && s="${s:+$s }active"
    got+=("$s")
    [ "$s" = "$want" ] || { ok=0; why+=" $u is \"$s\", want \"$want\";"; }
    if [ "$restarted" = yes ] && ! grep -qxF "$u" "$MST_STATE/started"; then
      ok=0
      why+=" $u was not restarted;"
    fi
  done
  if [ "$never_stopped" = yes ] && grep -qE '(^| )stop( |$)' "$MST_STATE/calls"; then
    ok=0
    why+=" a unit was stopped on the way;"
  fi
  if [ $ok = 1 ]; then
    echo "ok:     $name"
  else
    echo "FAILED: $name:$why"
    sed 's/^/          call: /' "$MST_STATE/calls"
    [ ! -s "$MST_STATE/output" ] || sed 's/^/          said: /' "$MST_STATE/output"
    failures=$((failures + 1))
  fi
}

#        name                                     before            steps                                                           after             never_stopped restarted
run_case "upgrade of a playing PC"                "enabled active"  "prerm upgrade 1.0.1; postrm upgrade 1.0.1; postinst configure 1.0.0" "enabled active" yes yes
run_case "same version installed again"           "enabled active"  "prerm upgrade 1.0.0; postrm upgrade 1.0.0; postinst configure 1.0.0" "enabled active" yes yes
run_case "upgrade after an older prerm stopped it" "enabled"        "postinst configure 1.0.0"                                      "enabled active"  yes yes
run_case "upgrade of services started by hand"    "active"          "prerm upgrade 1.0.1; postrm upgrade 1.0.1; postinst configure 1.0.0" "enabled active" yes yes
run_case "upgrade of services turned off"         ""                "prerm upgrade 1.0.1; postrm upgrade 1.0.1; postinst configure 1.0.0" "enabled"        yes no
run_case "first install"                          ""                "postinst configure"                                            "enabled"         yes no
run_case "removal"                                "enabled active"  "prerm remove; postrm remove"                                   ""                no  no
run_case "deconfigure for another package"        "enabled active"  "prerm deconfigure in-favour other 2.0"                         "enabled"         no  no
run_case "removal that is aborted"                "enabled active"  "prerm remove; postinst abort-remove"                           "enabled active"  no  yes

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
