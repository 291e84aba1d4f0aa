#!/usr/bin/env bash
# Usage: package_test.sh BUILD_DIR VERSION SOURCE_DIR [HARDENED]
# HARDENED is ON when the tree was built with Debian's hardening flags.
set -euo pipefail
build=$1 version=$2 src=$3 hardened=${4:-OFF}
work=$(mktemp -d /tmp/vistrel-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
started=$(date +%s.%N)

# The package, from the install rules of this tree.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$work/out/vistrel_${version}_${arch}.deb
[[ -f $deb ]] || fail "expected $(basename "$deb"), got: $(ls "$work/out")"
packed=$(date +%s.%N)

echo "== contents"
dpkg-deb -c "$deb" | tee "$work/contents"
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' "$work/contents" | sort)
want=$(sort <<WANT
-rw-r--r-- root/root ./usr/lib/systemd/system/vistrel@.service
-rw-r--r-- root/root ./usr/share/bash-completion/completions/vistrel
-rw-r--r-- root/root ./usr/share/doc/vistrel/README.md
-rw-r--r-- root/root ./usr/share/doc/vistrel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vistrel/copyright
-rw-r--r-- root/root ./usr/share/doc/vistrel/examples/camera.conf
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/vistrel.fish
-rw-r--r-- root/root ./usr/share/man/man1/vistrel.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_vistrel
-rwxr-xr-x root/root ./usr/bin/vistrel
WANT
)
[[ $files == "$want" ]] || fail "contents differ:"$'\n'"$(diff <(echo "$want") <(echo "$files"))"

echo "== control"
dpkg-deb -f "$deb" | tee "$work/control"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vistrel ]] || fail "package name"
[[ $(field Version) == "$version" ]] || fail "version $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "architecture $(field Architecture)"
depends=$(field Depends)
# Computed from the linked libraries: each one the program uses, with a
# minimum version, and nothing a build or test tool brings.
for lib in libc6 libgcc-s1 libstdc++6 libssl3 libfmt9; do
  [[ ", $depends" == *", $lib (>= "* ]] || fail "Depends lacks $lib with a version: $depends"
done
for tool in gtest gmock cmake; do
  ! grep -q "$tool" <<<"$depends" || fail "Depends names $tool: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -tv | tee "$work/ctrl"
mkdir "$work/ctrl.d"
dpkg-deb -e "$deb" "$work/ctrl.d"
for script in postinst prerm postrm; do
  grep -Eq "^-rwxr-xr-x .* \./$script$" "$work/ctrl" || fail "no executable $script"
  sh -n "$work/ctrl.d/$script" || fail "$script does not parse"
done

echo "== lintian"
# Debian's own judge of a package: no error and no warning; pedantic and
# informational remarks are shown for whoever reads the log.
lintian --pedantic --display-info --tag-display-limit 0 --fail-on error,warning "$deb" ||
  fail "lintian reports errors or warnings (or could not run)"

echo "== program"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/vistrel
out=$("$program" version)
echo "$out"
[[ $(head -1 <<<"$out") == "vistrel $version" ]] || fail "version line: $(head -1 <<<"$out")"
"$program" --help | grep -q -- '--pass-file string' || fail "--pass-file not in help"
if [[ $hardened == ON ]]; then
  # What Debian's hardening flags leave in the binary: a check of each
  # kind, by the trace it leaves in the ELF headers or dynamic symbols.
  readelf -W -d -l --dyn-syms "$program" >"$work/elf"
  while IFS='|' read -r what pattern; do
    grep -Eq "$pattern" "$work/elf" || fail "the program lacks $what"
  done <<'CHECKS'
stack protector|__stack_chk_fail
fortified libc calls|__[a-z_]+_chk(@|$| )
read-only relocations|GNU_RELRO
immediate binding|BIND_NOW
position independence|DYN \(Position-Independent Executable
CHECKS
fi

echo "== documentation"
# The man page and completion are made from this very program at build
# time, so they name its flags as they are.
zcat "$work/root/usr/share/man/man1/vistrel.1.gz" | grep -q 'pass\\-file' || fail "the man page lacks --pass-file"
zcat "$work/root/usr/share/man/man1/vistrel.1.gz" | grep -q '^\.SH "EXIT STATUS"' ||
  fail "the man page lacks its exit codes"
while read -r shell path; do
  cmp -s <("$program" completion "$shell") "$work/root$path" || fail "$path is not the program's $shell completion"
done <<'SCRIPTS'
bash /usr/share/bash-completion/completions/vistrel
zsh /usr/share/zsh/vendor-completions/_vistrel
fish /usr/share/fish/vendor_completions.d/vistrel.fish
SCRIPTS
top=$(zcat "$work/root/usr/share/doc/vistrel/changelog.gz" | dpkg-parsechangelog -l - -S Version)
[[ $top == "$version" ]] || fail "the changelog's latest entry is $top, the package $version"

echo "== maintainer scripts"
# A purge removes the links of the cameras the administrator enabled, and
# only those; DPKG_ROOT points the script at a tree of its own.
sys=$work/sys
mkdir -p "$sys/etc/systemd/system/multi-user.target.wants"
ln -s /usr/lib/systemd/system/vistrel@.service "$sys/etc/systemd/system/multi-user.target.wants/vistrel@frontdoor.service"
ln -s /usr/lib/systemd/system/ssh.service "$sys/etc/systemd/system/multi-user.target.wants/ssh.service"
DPKG_ROOT=$sys DPKG_MAINTSCRIPT_PACKAGE=vistrel sh "$work/ctrl.d/postrm" purge || fail "postrm purge failed"
[[ ! -L $sys/etc/systemd/system/multi-user.target.wants/vistrel@frontdoor.service ]] ||
  fail "purge left the enable link of vistrel@frontdoor"
[[ -L $sys/etc/systemd/system/multi-user.target.wants/ssh.service ]] || fail "purge removed another unit's link"

echo "== unit"
unit=$work/root/usr/lib/systemd/system/vistrel@.service
grep -qx 'ExecStart=/usr/bin/vistrel --no-ansi $VISTREL_OPTS --pass-file ${CREDENTIALS_DIRECTORY}/password' "$unit" ||
  fail "ExecStart: $(grep ExecStart "$unit")"
# The password travels only as a credential.
! grep -Eq -- '--pass( |=)|Environment=.*PASS' "$unit" || fail "the unit passes a password"
# The connection cap follows the open-file limit; the README promises this one.
grep -qx 'LimitNOFILE=65536' "$unit" || fail "the unit does not raise the open-file limit"
if command -v systemd-analyze >/dev/null; then
  # verify loads units by name from its search path; --root makes that the
  # extracted tree, so the instance resolves to the packaged template. The
  # host's targets and slices stand in for the rest of an installed system.
  cp -n /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice \
    "$work/root/usr/lib/systemd/system/"
  mkdir -p "$work/root/etc/vistrel"
  cp "$work/root/usr/share/doc/vistrel/examples/camera.conf" "$work/root/etc/vistrel/frontdoor.conf"
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$work/root" --man=no \
    vistrel@frontdoor.service >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify"; }
  cat "$work/verify"
  ! grep -q . "$work/verify" || fail "systemd-analyze verify has remarks"
  systemd-analyze security --offline=yes --root="$work/root" vistrel@frontdoor.service 2>/dev/null |
    tail -1 || true
else
  echo "systemd-analyze is not installed: unit not verified"
fi

echo "== example camera"
# What the unit runs, with the example's flags: every one must be accepted.
(
  set -a
  . "$work/root/usr/share/doc/vistrel/examples/camera.conf"
  printf 'secret\n' >"$work/password"
  # shellcheck disable=SC2086 # split into words, as systemd does with $VISTREL_OPTS
  "$work/root/usr/bin/vistrel" --no-ansi $VISTREL_OPTS --pass-file "$work/password" --help >/dev/null
) || fail "the example's flags are refused"
grep -q -- '--listen 127.0.0.1:' "$work/root/usr/share/doc/vistrel/examples/camera.conf" ||
  fail "the example listens beyond loopback"

echo "== cmake --install"
cmake --install "$build" --prefix "$work/local" >/dev/null
[[ -x $work/local/bin/vistrel ]] || fail "no bin/vistrel under the prefix"
grep -qx "ExecStart=$work/local/bin/vistrel .*" "$work/local/lib/systemd/system/vistrel@.service" ||
  fail "installed unit does not name the installed program"

awk -v a="$started" -v b="$packed" -v c="$(date +%s.%N)" \
  'BEGIN { printf "package built in %.1f s, checks took %.1f s\n", b - a, c - b }'
echo PASS
