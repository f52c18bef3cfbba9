#!/usr/bin/env bash
# The Debian package: built by CPack from the build tree, named kestoravin_1.5.4_<arch>.deb,
# holding the program, the manual page and the completions under /usr, with the library
# dependencies dpkg-shlibdeps found.
set -euo pipefail
build=$1
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "no dpkg-deb/dpkg-shlibdeps: skipped"; exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >cpack.log 2>&1) || { cat "$tmp/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb="$tmp/kestoravin_1.5.4_${arch}.deb"
[[ -f $deb ]] || { echo "no $deb:"; ls "$tmp"; exit 1; }
fail=0
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/kestoravin /usr/share/man/man1/kestoravin.1.gz /usr/share/bash-completion/completions/kestoravin \
         /usr/share/zsh/vendor-completions/_kestoravin /usr/share/fish/vendor_completions.d/kestoravin.fish; do
  grep -qx "$f" <<<"$files" || { echo "missing $f in:"; echo "$files"; fail=1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libstdc++6 lsof procps; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; fail=1; }
done
[[ $(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ') == "Package: kestoravin Version: 1.5.4 Architecture: $arch " ]] ||
  { echo "control: $(dpkg-deb -f "$deb" Package Version Architecture)"; fail=1; }
# The packaged program is stripped but whole.
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/kestoravin" --version | grep -qx 'kestoravin 1.5.4' || { echo "packaged program does not run"; fail=1; }
[[ $fail == 0 ]] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
