#!/usr/bin/env bash
# Packages the built program as a release and installs it the way a user
# does (scripts/package, then scripts/install into a fresh home's default
# places), then starts the installed program. A package that lacks a module
# the program loads, or an install that cannot start, fails here.
#   package_install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
work=$(mktemp -d)
app_pid=
cleanup() {
  if [[ -n $app_pid ]]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed() { echo "FAILED: $*" >&2; exit 1; }

# A build that trusts the development key is packaged only on request.
if "$source_dir/scripts/package" --build-dir "$build_dir" --out "$work/refused" 2>"$work/refused.err"; then
  failed "a build trusting the development key was packaged without --allow-development-trust"
fi
grep -q "allow-development-trust" "$work/refused.err" || failed "no reason given: $(cat "$work/refused.err")"

"$source_dir/scripts/package" --build-dir "$build_dir" --out "$work/release" --allow-development-trust >/dev/null
package=$(echo "$work"/release/packages/corvanta-*-linux-x86_64.tar.gz)
[[ -f $package && -f $package.minisig && -f $work/release/channels/beta.json ]] ||
  failed "no package, signature or manifest in $(ls -R "$work/release")"
listing=$(tar -tzf "$package")
expected=(corvanta corvanta-helper share/applications/com.corvanta.desktop.beta.desktop)
for module in corvanta-window.so corvanta-secrets.so; do
  [[ -f $build_dir/$module ]] && expected+=("$module")
done
for entry in "${expected[@]}"; do
  grep -qx "\(\./\)\?$entry" <<<"$listing" || failed "the package lacks $entry; it holds: $listing"
done

# A package changed after signing is refused and installs nothing.
home=$work/home
mkdir -p "$home"
mkdir -p "$work/tampered"
tampered=$work/tampered/$(basename "$package")
cp "$package" "$tampered"
cp "$package.minisig" "$tampered.minisig"
printf 'x' | dd of="$tampered" bs=1 seek=100 conv=notrunc status=none
if HOME=$home XDG_DATA_HOME= "$source_dir/scripts/install" "$tampered" 2>"$work/tampered.err"; then
  failed "a tampered package was installed"
fi
grep -q "does not verify" "$work/tampered.err" || failed "unexpected refusal: $(cat "$work/tampered.err")"
[[ ! -e $home/.local/lib ]] || failed "the refused package left files behind"

# Installed into the user's default places, it starts and serves its page.
HOME=$home XDG_DATA_HOME= "$source_dir/scripts/install" "$package" >/dev/null
root=$home/.local/lib/com.corvanta.desktop.beta
version=$(basename "$package" -linux-x86_64.tar.gz)
version=${version#corvanta-}
[[ $(readlink "$root/current") == "versions/$version" ]] || failed "current does not name $version"
[[ -x $home/.local/bin/corvanta ]] || failed "no corvanta in ~/.local/bin"
grep -qx "Exec=$root/current/corvanta %u" "$home/.local/share/applications/com.corvanta.desktop.beta.desktop" ||
  failed "the desktop entry does not start the installation"
for module in "${expected[@]}"; do
  [[ $module == *.so || $module == corvanta-helper ]] && { [[ -f $root/current/$module ]] || failed "$module was not installed"; }
done

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_DATA_HOME="$home/data" \
  "$home/.local/bin/corvanta" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
address=$home/data/com.corvanta.desktop.beta/ui-address
for _ in $(seq 200); do
  [[ -s $address ]] && break
  kill -0 "$app_pid" 2>/dev/null || failed "the installed program ended: $(cat "$work/app.err")"
  sleep 0.1
done
[[ -s $address ]] || failed "the installed program never served its page: $(cat "$work/app.err")"
[[ $(readlink "/proc/$app_pid/exe") == "$root/versions/$version/corvanta" ]] ||
  failed "the running program is $(readlink "/proc/$app_pid/exe")"
echo "packaged, installed and started $version"
