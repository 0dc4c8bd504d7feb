#!/usr/bin/env bash
# What scripts/install-deps would install for the demo and for the tests,
# listed without installing: the demo gets what building and running the
# exporter and one PostgreSQL server need and nothing of the test tools;
# the test set holds the demo's and the rest.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

demo=$("$repo/scripts/install-deps" --list demo)
test=$("$repo/scripts/install-deps" --list test)
default=$("$repo/scripts/install-deps" --list)
has() { grep -qx -- "$2" <<<"$1"; }

for pkg in build-essential g++ cmake pkg-config libpq-dev libcpp-httplib-dev zlib1g-dev \
  libdeflate-dev libssl-dev libyaml-cpp-dev libcrypt-dev postgresql-15 postgresql-client-15 curl; do
  has "$demo" "$pkg" || fail "the demo does not install $pkg"
done
for pkg in clang clang-format clang-tidy libclang-rt-14-dev lintian debhelper prometheus \
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev apache2-utils python3-bcrypt \
  man-db systemd; do
  has "$demo" "$pkg" && fail "the demo installs $pkg, which only the tests need"
  has "$test" "$pkg" || fail "the tests do not install $pkg"
done
while IFS= read -r pkg; do
  has "$test" "$pkg" || fail "the tests do not install $pkg, which the demo does"
done <<<"$demo"
[[ $default == "$test" ]] || fail "without a set name it is not the test set"
[[ $(sort <<<"$test" | uniq -d) == "" ]] || fail "a package is listed twice: $(sort <<<"$test" | uniq -d)"

# The demo asks for its own set, and builds without the tests.
grep -q '^scripts/install-deps demo$' "$repo/scripts/demo" || fail "scripts/demo does not install the demo set"
grep -q -- '-DBUILD_TESTING=OFF' "$repo/scripts/demo" || fail "scripts/demo builds the tests"

rc=0
"$repo/scripts/install-deps" --list bogus >/dev/null 2>&1 || rc=$?
[[ $rc -eq 2 ]] || fail "an unknown set is not refused with status 2 (got $rc)"

exit "$status"
