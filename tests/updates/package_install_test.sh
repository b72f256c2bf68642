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

version=$(basename "$package" -linux-x86_64.tar.gz)
version=${version#corvanta-}
home=$work/home
mkdir -p "$home"
install_package() { HOME=$home XDG_DATA_HOME= "$source_dir/scripts/install" "$@"; }
# Each refused package installs nothing.
refused() {
  local what=$1 expected=$2
  shift 2
  if install_package "$@" >/dev/null 2>"$work/refused.err"; then failed "$what was installed"; fi
  grep -qF -- "$expected" "$work/refused.err" || failed "$what: unexpected refusal: $(cat "$work/refused.err")"
  [[ ! -e $home/.local/lib ]] || failed "$what left files behind"
}
copy_package() {  # DIR NAME: the package and its signature under another name
  mkdir -p "$1"
  cp "$package" "$1/$2"
  cp "$package.minisig" "$1/$2.minisig"
  echo "$1/$2"
}

# A package changed after signing.
tampered=$(copy_package "$work/tampered" "$(basename "$package")")
printf 'x' | dd of="$tampered" bs=1 seek=100 conv=notrunc status=none
refused "a tampered package" "does not verify" "$tampered" --build-dir "$build_dir"

# Signed with a trusted comment that does not name a corvanta package of
# this platform (minisign's own default, another platform).
for comment in "timestamp:1 file:x" "corvanta $version darwin-x86_64"; do
  other=$(copy_package "$work/comment" "$(basename "$package")")
  minisign -S -s "$source_dir/tests/fixtures/updates/dev-minisign.key" -m "$other" -x "$other.minisig" \
    -t "$comment" >/dev/null
  refused "a package signed as \"$comment\"" "is signed as \"$comment\"" "$other" --build-dir "$build_dir"
done

# The development key is used only for a build configured for development
# trust; another key is used as given.
mkdir -p "$work/release-build"
printf 'CORVANTA_UPDATE_PUBLIC_KEY:STRING=\nCORVANTA_DEVELOPMENT_TRUST:BOOL=OFF\n' \
  > "$work/release-build/CMakeCache.txt"
refused "a package without a key for it" "not configured for development trust" "$package" \
  --build-dir "$work/release-build"
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
refused "a package signed with another key" "does not verify" "$package" --public-key "$work/release.pub"
printf 'CORVANTA_UPDATE_PUBLIC_KEY:STRING=%s\n' "$(base64 -w0 "$work/release.pub")" \
  > "$work/release-build/CMakeCache.txt"
refused "a package signed with another key than the build's" "does not verify" "$package" \
  --build-dir "$work/release-build"

# Installed into the user's default places, under the version its signature
# names whatever the file is called, it starts and serves its page.
renamed=$(copy_package "$work/renamed" corvanta-9.9.9-linux-x86_64.tar.gz)
install_package "$renamed" --build-dir "$build_dir" >/dev/null 2>"$work/install.err"
grep -q "with the development key" "$work/install.err" ||
  failed "the development key was used without saying so: $(cat "$work/install.err")"
root=$home/.local/lib/com.corvanta.desktop.beta
[[ ! -e $root/versions/9.9.9 ]] || failed "the file name's version was installed"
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
