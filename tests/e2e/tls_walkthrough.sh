#!/usr/bin/env bash
# The README's "Securing the endpoint" walk-through, run as written (its
# directories moved into a scratch directory, its group given a name of this
# run): the files it makes, with their groups and modes, serve TLS and basic
# authentication to the binary started as tessellon.service starts it: the
# environment file's TESSELLON_ARGS with the README's flag, word-split, a
# user that exists nowhere (as DynamicUser makes), the group of the README's
# drop-in, UMask=0077, no new privileges. The same start without that group
# must fail on the key. Both hash commands of the walk-through are run.
#
# Needs root (a group, another user); exits 77 (skipped) without it.
set -euo pipefail

repo=${TESSELLON_SOURCE_DIR:?}
binary=${TESSELLON_BINARY:?}
cluster_env=${TESSELLON_TEST_CLUSTER:?}
readme=$repo/README.md
unit=$repo/packaging/tessellon.service.in
defaults=$repo/packaging/tessellon.default

fail() {
  echo "tls_walkthrough: FAILED: $*" >&2
  exit 1
}
if [[ $EUID -ne 0 ]]; then
  echo "tls_walkthrough: SKIPPED: needs root to make a group and run the binary as another user" >&2
  exit 77
fi
for tool in openssl htpasswd curl setpriv groupadd groupdel; do
  command -v "$tool" >/dev/null || fail "$tool is missing: scripts/install-deps"
done
/usr/bin/python3 -c 'import bcrypt' 2>/dev/null || fail "python3-bcrypt is missing: scripts/install-deps"

# The section, and in it the shell block and the lines the reader copies.
section=$(sed -n '/^## Securing the endpoint$/,/^## /p' "$readme")
block=$(awk '/^```sh$/ {on = 1; next} on && /^```$/ {exit} on' <<<"$section")
[[ -n $block ]] || fail "no sh block under \"Securing the endpoint\" in README.md"
# The second sh block undoes the first.
undo_block=$(awk '/^```sh$/ {n++; on = (n == 2); next} /^```$/ {on = 0} on' <<<"$section")
[[ -n $undo_block ]] || fail "no sh block that undoes the walk-through in README.md"
args_line=$(grep -m1 -E '^ +TESSELLON_ARGS="--web.config.file=' <<<"$section" | sed 's/^ *//') ||
  fail "README.md does not show the TESSELLON_ARGS line"
check_line=$(grep -m1 -E '^ +curl --cacert ' <<<"$section" | sed 's/^ *//') ||
  fail "README.md does not show the curl check"
password=$(sed -n "s/^hash=\$(htpasswd -nbBC 10 prometheus '\([^']*\)'.*/\1/p" <<<"$block")
[[ -n $password ]] || fail "no htpasswd line with the scrape password in the block"
python_line=$(sed -n 's/^# \(hash=$(python3 .*\)$/\1/p' <<<"$block")
[[ -n $python_line ]] || fail "no python3-bcrypt alternative in the block"

scratch=$(mktemp -d /tmp/tessellon-walkthrough.XXXXXX)
chmod 755 "$scratch" # like /etc: the service's user walks through it
group=tessellon-tls-$$
exporter=""
cleanup() {
  if [[ -n $exporter ]]; then
    kill "$exporter" 2>/dev/null || true
    wait "$exporter" 2>/dev/null || true
  fi
  groupdel "$group" 2>/dev/null || true
  rm -rf -- "$scratch"
}
trap cleanup EXIT

# The binary where any user may run it, as /usr/bin/tessellon is.
install -D -m 0755 "$binary" "$scratch/usr/bin/tessellon"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == '@CMAKE_INSTALL_FULL_BINDIR@/tessellon $TESSELLON_ARGS' ]] ||
  fail "the unit's ExecStart changed ($exec_start): this test starts the binary as it did"
url=$(sed -n 's/^V6_URL=//p' "$cluster_env")
[[ -n $url ]] || fail "the test cluster wrote no V6_URL"

# A uid and gid in DynamicUser's range that no account has.
uid=""
for candidate in $(shuf -i 61184-65519 -n 50); do
  if ! getent passwd "$candidate" >/dev/null && ! getent group "$candidate" >/dev/null; then
    uid=$candidate
    break
  fi
done
[[ -n $uid ]] || fail "no free uid in 61184-65519"

# A loopback port the kernel says is free now; another process may take it
# before the exporter binds it, so a start that finds it taken is retried.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the exporter as the unit would, with the given primary group, on a
# free port; sets $exporter and $port, or returns 1 when it ended at start-up.
start_as_unit() {
  local gid=$1 log=$2
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    (
      umask 0077
      exec env -i PATH=/usr/bin:/bin bash -c '
        set -a; . "$1"; set +a
        exec setpriv --reuid="$2" --regid="$3" --clear-groups --no-new-privs \
          "$4" $TESSELLON_ARGS --web.listen-address="127.0.0.1:$5"' \
        _ "$scratch/default" "$uid" "$gid" "$scratch/usr/bin/tessellon" "$port"
    ) 2>"$log" &
    exporter=$!
    for _ in $(seq 1 100); do
      if ! kill -0 "$exporter" 2>/dev/null; then
        wait "$exporter" 2>/dev/null || true
        exporter=""
        grep -q 'address already in use' "$log" && continue 2
        return 1
      fi
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
      sleep 0.1
    done
    fail "the exporter neither listened nor ended: $(cat "$log")"
  done
  fail "no free port after 5 attempts"
}

stop_exporter() {
  kill "$exporter"
  wait "$exporter" 2>/dev/null || true
  exporter=""
}

for hasher in htpasswd python3-bcrypt; do
  echo "== walk-through with $hasher"
  etc=$scratch/$hasher/etc
  mkdir -p "$etc"
  chmod -R 755 "$scratch/$hasher"
  script=$block
  if [[ $hasher == python3-bcrypt ]]; then
    script=$(sed "s|^hash=\$(htpasswd .*|$python_line|" <<<"$script")
  fi
  script=${script//tessellon-tls/$group}
  script=${script//\/etc\/tessellon/$etc/tessellon}
  script=${script//\/etc\/systemd\/system\/tessellon.service.d/$etc/tessellon.service.d}
  (cd "$scratch" && PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -euo pipefail -c "$script") >"$scratch/walkthrough.log" 2>&1 ||
    fail "the walk-through's commands failed: $(tail -n 5 "$scratch/walkthrough.log")"
  dir=$etc/tessellon

  # Nothing secret is readable by others.
  for file in ca.key server.key web.yml; do
    mode=$(stat -c '%a' "$dir/$file")
    [[ $mode == *0 ]] || fail "$file has mode $mode: others can read it"
  done

  # The drop-in's group, and the README's flag in the environment file.
  dropin_group=$(sed -n 's/^Group=//p' "$etc/tessellon.service.d/tls.conf")
  [[ $dropin_group == "$group" ]] || fail "the drop-in sets group '$dropin_group', not $group"
  gid=$(getent group "$group" | cut -d: -f3)
  args=${args_line//\/etc\/tessellon/$dir}
  sed -e "s|^TESSELLON_ARGS=.*|$args|" "$defaults" >"$scratch/default"
  grep -qxF "$args" "$scratch/default" || fail "no TESSELLON_ARGS line in $defaults"
  printf "GPDB_DATA_SOURCE_URL='%s'\n" "$url" >>"$scratch/default"

  # Without the group its files cannot be read, so the exporter stops at once.
  if start_as_unit "$uid" "$scratch/nogroup.log"; then
    stop_exporter
    fail "the exporter started without the key's group"
  fi
  grep -q 'Permission denied' "$scratch/nogroup.log" ||
    fail "without the group the start failed otherwise than on its files: $(cat "$scratch/nogroup.log")"

  start_as_unit "$gid" "$scratch/exporter.log" ||
    fail "the exporter ended at start-up: $(cat "$scratch/exporter.log")"
  check=${check_line//\/etc\/tessellon/$dir}
  check=${check//localhost:9297/localhost:$port}
  check=${check//-u prometheus /-u prometheus:\'$password\' }
  body=$(eval "$check -fsS --max-time 30") ||
    fail "the README's check failed: $(cat "$scratch/exporter.log")"
  grep -qx 'greenplum_up 1' <<<"$body" || fail "the scrape did not reach the cluster: $(head -c 2000 <<<"$body")"
  status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$dir/ca.crt" "https://localhost:$port/metrics")
  [[ $status == 401 ]] || fail "without credentials the answer was $status, not 401"
  stop_exporter
  echo "served over TLS with basic auth as uid $uid, group $group"

  # Undone as the README says, nothing of it stays.
  undo=${undo_block//tessellon-tls/$group}
  undo=${undo//\/etc\/tessellon/$etc/tessellon}
  undo=${undo//\/etc\/systemd\/system\/tessellon.service.d/$etc/tessellon.service.d}
  (cd "$scratch" && PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -euo pipefail -c "$undo") >"$scratch/undo.log" 2>&1 ||
    fail "the README's undo commands failed: $(tail -n 5 "$scratch/undo.log")"
  for left in "$etc/tessellon" "$etc/tessellon.service.d"; do
    [[ ! -e $left ]] || fail "undoing the walk-through left $left"
  done
  ! getent group "$group" >/dev/null || fail "undoing the walk-through left the group $group"
done
echo "tls_walkthrough: passed"
