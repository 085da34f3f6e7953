#!/usr/bin/env bash
# The Debian package on this machine: built by scripts/package (in its own
# build directory, through ccache), checked by lintian, installed with dpkg,
# run as its unit runs it against the run's object store, upgraded to a
# higher version, removed, purged and installed again over the kept data.
# Runs as root with the store's settings in the environment, as scripts/test
# exports them. Leaves nothing behind, also on failure: the package, the
# user, /var/lib/stowage and the processes it started go.
#   tests/package/test.sh [BUILD_DIR]    (default build-package)
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build-package}
readonly ENV_FILE=/etc/stowage/stowage.env DATA=/var/lib/stowage UNIT=/lib/systemd/system/stowage.service
# Present while this test may have left an installation behind.
readonly MARK=/var/tmp/stowage-package-test

passed=0 failed=0
ok() { echo "ok - $1"; passed=$((passed + 1)); }
bad() { echo "not ok - $1" >&2; failed=$((failed + 1)); }
die() { echo "package test: $*" >&2; exit 1; }
# expect DESCRIPTION COMMAND...: one check.
expect() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

[[ $(id -u) == 0 ]] || die "needs root (dpkg -i)"
for v in S3_ENDPOINT S3_ACCESS_KEY S3_SECRET_KEY S3_REGION S3_USE_SSL S3_UPLOAD_ACCESS_KEY S3_UPLOAD_SECRET_KEY; do
  [[ -n ${!v:-} ]] || die "$v is not set: run under scripts/test, or start scripts/s3-local and export its settings"
done

service= tmp=
stop_service() {
  [[ -n $service ]] || return 0
  kill -TERM "$service" 2>/dev/null || true
  local status=0
  wait "$service" || status=$?
  service=
  return "$status"
}
cleanup() {
  stop_service || true
  dpkg --purge stowage >/dev/null 2>&1 || true
  getent passwd stowage >/dev/null && userdel stowage 2>/dev/null || true
  getent group stowage >/dev/null && groupdel stowage 2>/dev/null || true
  dpkg-statoverride --remove "$ENV_FILE" >/dev/null 2>&1 || true
  rm -rf "$DATA" /etc/stowage
  [[ -n $tmp ]] && rm -rf "$tmp"
  rm -f "$MARK"
}

# Never over an installation of somebody else's; a run of this test that was
# killed is cleaned up after.
if [[ -e $MARK ]]; then
  cleanup
elif dpkg-query -W -f='${db:Status-Status}' stowage 2>/dev/null | grep -qv '^not-installed$' ||
  getent passwd stowage >/dev/null || [[ -e $DATA ]]; then
  die "stowage is installed here (package, user stowage or $DATA): this test installs and purges its own"
fi
touch "$MARK"
trap cleanup EXIT
tmp=$(mktemp -d /tmp/stowage-package.XXXXXX)
chmod 0755 "$tmp"

# ---- build ------------------------------------------------------------------

start=$(date +%s)
first=$(bash scripts/package --build-dir "$build_dir" --output "$tmp" | tail -1)
v1=$(dpkg-deb -f "$first" Version)
v2=$v1+upgrade1
second=$(bash scripts/package --build-dir "$build_dir" --output "$tmp" --version "$v2" | tail -1)
echo "package test: both packages built in $(($(date +%s) - start)) s"
expect "the second package is the higher version" dpkg --compare-versions "$(dpkg-deb -f "$second" Version)" gt "$v1"

# Overrides (deploy/debian/lintian-overrides) hide only the tags the README
# justifies; information tags are shown.
if lintian_out=$(lintian --fail-on error,warning "$first" 2>&1); then
  ok "lintian reports no error and no warning"
else
  bad "lintian reports no error and no warning"
fi
grep -v 'running with root privileges' <<<"$lintian_out" || true

contents=$(dpkg-deb -c "$first" | awk '{print $6}')
for path in ./usr/bin/stowage ./usr/bin/stowage-admin ./lib/systemd/system/stowage.service ./etc/stowage/stowage.env \
  ./usr/share/doc/stowage/copyright ./usr/share/doc/stowage/changelog.Debian.gz ./usr/share/doc/stowage/README.md.gz \
  ./usr/share/doc/stowage/examples/nginx.conf ./usr/share/man/man8/stowage.8.gz ./usr/share/man/man8/stowage-admin.8.gz; do
  expect "the package holds $path" grep -qxF "$path" <<<"$contents"
done
expect "/var/lib/stowage is made by postinst, not shipped" bash -c '! grep -q "^./var" <<<"$1"' _ "$contents"
depends=$(dpkg-deb -f "$first" Depends)
expect "shared libraries come from dpkg-shlibdeps" grep -q 'libc6 (>= [0-9.]*).*libsqlite3-0 (>= ' <<<"$depends"
expect "neither the store nor PostgreSQL is a dependency" bash -c '! grep -Eq "radosgw|postgresql|ceph" <<<"$1"' _ "$depends"
expect "the store and PostgreSQL are suggested" grep -Eq 'radosgw.*postgresql' <<<"$(dpkg-deb -f "$first" Suggests)"
mkdir "$tmp/unpacked"
dpkg-deb -x "$first" "$tmp/unpacked"
expect "the executables are stripped" bash -c '! readelf -S "$1/usr/bin/stowage" "$1/usr/bin/stowage-admin" | grep -Eq "\.symtab|\.debug_"' _ "$tmp/unpacked"
expect "the packaged settings hold no secret and no store" \
  bash -c '! grep -Eq "^(S3_ENDPOINT|S3_ACCESS_KEY|S3_SECRET_KEY|S3_UPLOAD_ACCESS_KEY|S3_UPLOAD_SECRET_KEY|ADMIN_PASSWORD)=." "$1"' _ "$tmp/unpacked$ENV_FILE"

# ---- install ----------------------------------------------------------------

install_out=$(dpkg -i "$first" </dev/null 2>&1) || die "dpkg -i failed: $install_out"
expect "postinst says the service waits for its settings" grep -q "not started, S3_ENDPOINT is empty in $ENV_FILE" <<<"$install_out"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd stowage)
expect "stowage is a system user with its data as home and no shell" \
  test "$uid" -lt 1000 -a "$home" = "$DATA" -a "$shell" = /usr/sbin/nologin
expect "stowage has a group of its own" test "$(getent group stowage | cut -d: -f3)" = "$gid"
expect "the settings are 0640 root:stowage" test "$(stat -c '%a %U:%G' "$ENV_FILE")" = "640 root:stowage"
expect "the data directory is 0750 stowage:stowage" test "$(stat -c '%a %U:%G' "$DATA")" = "750 stowage:stowage"
expect "the settings file is a conffile" grep -q "^ $ENV_FILE [0-9a-f]\{32\}$" <<<"$(dpkg-query -W -f='${Conffiles}\n' stowage)"
expect "the unit is enabled" test "$(readlink /etc/systemd/system/multi-user.target.wants/stowage.service)" = "$UNIT"
if verify=$(systemd-analyze verify "$UNIT" 2>&1) && [[ -z $verify ]]; then
  ok "systemd-analyze verify accepts the unit"
else
  bad "systemd-analyze verify accepts the unit: $verify"
fi
for line in User=stowage EnvironmentFile=$ENV_FILE WorkingDirectory=$DATA ReadWritePaths=$DATA NoNewPrivileges=yes \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes Restart=on-failure ExecStart=/usr/bin/stowage; do
  expect "the unit sets $line" grep -qxF "$line" "$UNIT"
done
expect "the manual pages are found" test "$(man -w stowage)" = /usr/share/man/man8/stowage.8.gz -a \
  "$(man -w stowage-admin)" = /usr/share/man/man8/stowage-admin.8.gz

# ---- run --------------------------------------------------------------------

# The settings as systemd reads them into the environment.
settings() { grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$ENV_FILE"; }
# Starts the installed executable as the unit does: its user, umask,
# working directory and environment file, nothing else.
start_service() {
  local vars
  mapfile -t vars < <(settings)
  (cd "$DATA" && umask 0027 && exec setpriv --reuid=stowage --regid=stowage --init-groups \
    env -i PATH=/usr/bin:/bin "${vars[@]}" /usr/bin/stowage) >"$1" 2>&1 &
  service=$!
}
# Waits for /healthz; false when the service ended or never answered.
ready() {
  for _ in $(seq 150); do
    kill -0 "$service" 2>/dev/null || return 1
    curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$port/healthz" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
# sign_in USER PASSWORD: POST /api/login; its status in $code, the session
# cookie in $cookie.
sign_in() {
  local headers
  headers=$(curl -sS -o /dev/null -D - --max-time 10 -H 'Content-Type: application/json' \
    --data "{\"username\":\"$1\",\"password\":\"$2\"}" "http://127.0.0.1:$port/api/login" | tr -d '\r') || true
  cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(session=[^;]*\).*/\1/p' <<<"$headers")
  code=$(sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' <<<"$headers")
}
# Replaces (or adds) one setting, keeping the file itself, its owner and mode.
set_setting() {
  local content
  content=$(awk -v n="$1" -v v="$2" 'BEGIN { done = 0 }
    $0 ~ "^" n "=" { print n "=" v; done = 1; next } { print }
    END { if (!done) print n "=" v }' "$ENV_FILE")
  printf '%s\n' "$content" >"$ENV_FILE"
}
admin() { (cd / && env -i PATH=/usr/bin:/bin stowage-admin "$@"); }

# As installed, the service cannot start: no store, no first password.
start_service "$tmp/unconfigured.log"
status=0
timeout 30 tail --pid="$service" -f /dev/null || true
if kill -0 "$service" 2>/dev/null; then
  stop_service || true
  status=running
else
  wait "$service" || status=$?
  service=
fi
expect "unconfigured, the executable stops at once with status 1" test "$status" = 1
expect "and says what is missing" grep -q 'ADMIN_PASSWORD не задан' "$tmp/unconfigured.log"

port=$(bash scripts/free-port)
password=$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')
bucket=stowage-package-$$
for v in S3_ENDPOINT S3_ACCESS_KEY S3_SECRET_KEY S3_REGION S3_USE_SSL S3_UPLOAD_ACCESS_KEY S3_UPLOAD_SECRET_KEY; do
  set_setting "$v" "${!v}"
done
set_setting S3_BUCKET "$bucket"
set_setting PORT "$port"
set_setting ADMIN_PASSWORD "$password"
echo "# edited by the operator" >>"$ENV_FILE"
cp -p "$ENV_FILE" "$tmp/edited.env"
expect "editing kept the settings' mode" test "$(stat -c '%a %U:%G' "$ENV_FILE")" = "640 root:stowage"

start_service "$tmp/first.log"
if ready; then ok "the installed service starts with the installed settings"; else
  bad "the installed service starts with the installed settings"
  cat "$tmp/first.log" >&2
fi
sign_in admin "$password"
expect "the administrator signs in" test "$code" = 200
me=$(curl -sS --max-time 10 -H "Cookie: $cookie" "http://127.0.0.1:$port/api/me")
page=$(curl -sS --max-time 10 "http://127.0.0.1:$port/")
script=$(sed -n 's/.*<script type="module" crossorigin src="\([^"]*\)".*/\1/p' <<<"$page")
expect "the web application is inside" test -n "$script" -a \
  "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port$script")" = 200
expect "the session is the administrator's" grep -q '"username":"admin"' <<<"$me"
if check=$(admin check 2>&1) && [[ $(tail -1 <<<"$check") == "check: в порядке" ]]; then
  ok "stowage-admin check runs on the installed settings"
else
  bad "stowage-admin check runs on the installed settings: $check"
fi
if backup=$(admin backup "$tmp/backup.db" 2>&1) && [[ $(stat -c %a "$tmp/backup.db") == 600 ]]; then
  ok "stowage-admin backup FILE needs no settings of its own"
else
  bad "stowage-admin backup FILE needs no settings of its own: $backup"
fi
status=0
stop_service || status=$?
expect "SIGTERM stops the service gracefully, status 0" test "$status" = 0
expect "the stop is logged" grep -q 'остановка сервера' "$tmp/first.log"
expect "the database is in the data directory, the service's own" \
  test "$(stat -c %U:%G "$DATA/stowage.db")" = stowage:stowage
reset=$(printf 'second-password\n' | admin reset-password admin 2>&1) || true
expect "stowage-admin reset-password works from anywhere" grep -q '^reset-password: ' <<<"$reset"
expect "a reset as root leaves the database to stowage" \
  test "$(stat -c %U:%G "$DATA/stowage.db")" = stowage:stowage
db_sum=$(sha256sum <"$DATA/stowage.db")

# ---- upgrade ----------------------------------------------------------------

upgrade_out=$(dpkg -i "$second" </dev/null 2>&1) || die "the upgrade failed: $upgrade_out"
expect "the upgrade installed $v2" test "$(dpkg-query -W -f='${Version}' stowage)" = "$v2"
expect "the packaged changelog names $v2 first" \
  test "$(zcat /usr/share/doc/stowage/changelog.Debian.gz | head -1)" = "stowage ($v2) unstable; urgency=medium"
expect "the upgrade kept the edited settings" cmp -s "$ENV_FILE" "$tmp/edited.env"
expect "and their mode" test "$(stat -c '%a %U:%G' "$ENV_FILE")" = "640 root:stowage"
expect "and left no copy of the new default beside them" bash -c '! ls /etc/stowage/*.dpkg-* 2>/dev/null'
expect "the upgrade kept the database" test "$(sha256sum <"$DATA/stowage.db")" = "$db_sum"
expect "and the user" test "$(id -u stowage)" = "$uid"
start_service "$tmp/upgraded.log"
expect "the upgraded service starts" ready
sign_in admin second-password
expect "the reset password signs in" test "$code" = 200
sign_in admin "$password"
expect "the first one no longer" test "$code" = 401
stop_service || true
db_sum=$(sha256sum <"$DATA/stowage.db")

# ---- remove, purge, install again -------------------------------------------

dpkg -r stowage </dev/null >/dev/null 2>&1 || die "dpkg -r failed"
expect "remove takes the executables" test ! -e /usr/bin/stowage -a ! -e /usr/bin/stowage-admin -a ! -e "$UNIT"
expect "remove keeps the settings" cmp -s "$ENV_FILE" "$tmp/edited.env"
expect "remove keeps the user" bash -c 'getent passwd stowage >/dev/null'
expect "remove keeps the database" test "$(sha256sum <"$DATA/stowage.db")" = "$db_sum"

dpkg -P stowage </dev/null >/dev/null 2>&1 || die "dpkg -P failed"
expect "purge takes the settings" test ! -e /etc/stowage
expect "purge takes the user and the group" bash -c '! getent passwd stowage && ! getent group stowage'
expect "purge takes the settings' override" bash -c '! dpkg-statoverride --list "$1"' _ "$ENV_FILE"
expect "purge takes the unit's enablement" test ! -e /etc/systemd/system/multi-user.target.wants/stowage.service -a \
  ! -L /etc/systemd/system/multi-user.target.wants/stowage.service -a ! -L /etc/systemd/system/stowage.service
expect "purge keeps the database" test "$(sha256sum <"$DATA/stowage.db")" = "$db_sum"

# The files of a user long gone, as when the next installation's user gets
# another id: the new installation takes them back.
chown 64999:64999 "$DATA" "$DATA/stowage.db"
dpkg -i "$second" </dev/null >/dev/null 2>&1 || die "installing over the kept data failed"
expect "a new installation takes back the kept data" \
  test "$(stat -c %U:%G "$DATA")" = stowage:stowage -a "$(stat -c %U:%G "$DATA/stowage.db")" = stowage:stowage
for v in S3_ENDPOINT S3_ACCESS_KEY S3_SECRET_KEY S3_REGION S3_USE_SSL S3_UPLOAD_ACCESS_KEY S3_UPLOAD_SECRET_KEY; do
  set_setting "$v" "${!v}"
done
set_setting S3_BUCKET "$bucket"
set_setting PORT "$port"
start_service "$tmp/again.log"
expect "the service starts on the kept database" ready
sign_in admin second-password
expect "with its accounts" test "$code" = 200
stop_service || true

echo "package: $passed passed, $failed failed"
((failed == 0))
