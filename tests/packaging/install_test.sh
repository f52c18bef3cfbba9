#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, and again through DESTDIR: exactly the program, its
# manual page, the three completion scripts and the licence and release notes (in Debian's form on
# a Debian-like system), in their conventional places.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

listing() { (cd "$1" && find . -type f | sed 's|^\./||' | sed 's|kestoravin\.1\.gz$|kestoravin.1|' | sort); }
if [[ -f /etc/debian_version ]]; then
  docs='share/doc/kestoravin/changelog.gz
share/doc/kestoravin/copyright
share/lintian/overrides/kestoravin'
else
  docs='share/doc/kestoravin/CHANGELOG.md
share/doc/kestoravin/LICENSE'
fi
want=$(printf '%s\n' bin/kestoravin share/bash-completion/completions/kestoravin "$docs" \
  share/fish/vendor_completions.d/kestoravin.fish share/man/man1/kestoravin.1 share/zsh/site-functions/_kestoravin | sort)
fail=0

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
got=$(listing "$tmp/prefix")
if [[ $got != "$want" ]]; then
  echo "install --prefix put:"; echo "$got"; fail=1
fi
"$tmp/prefix/bin/kestoravin" --version | grep -qx 'kestoravin 1.5.4' || { echo "installed program does not run"; fail=1; }

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/kestoravin >/dev/null
got=$(listing "$tmp/stage/opt/kestoravin")
if [[ $got != "$want" ]] || [[ -n $(find "$tmp/stage" -type f -not -path "$tmp/stage/opt/kestoravin/*") ]]; then
  echo "DESTDIR install put:"; (cd "$tmp/stage" && find . -type f); fail=1
fi

# The installed page is the one man finds and renders cleanly.
page=$(ls "$tmp/prefix/share/man/man1/"kestoravin.1*)
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null || true)
  [[ -z $warnings ]] || { echo "man warns: $warnings"; fail=1; }
  MANPATH="$tmp/prefix/share/man" man -w kestoravin | grep -q "^$tmp/prefix/share/man/man1/kestoravin.1" || { echo "man -w does not find it"; fail=1; }
fi
[[ $fail == 0 ]] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $fail
