#!/usr/bin/env bash
# Builds the two Debian packages from a Release build of the shipping targets only:
#
#   quillon-dudo_VERSION_amd64.deb      the node: /usr/bin/quillon-dudo (and quillon-edge), its
#                                       private files in /usr/lib/quillon-dudo (the inference
#                                       runtime, the service manager tool), the systemd units
#   quillon-dudo-app_VERSION_amd64.deb  the tray app, its .desktop entry and icon, its admin helper
#                                       and the polkit policy that names the helper's actions
#
#   scripts/package.sh [--build DIR] [--out DIR] [--version V] [--update-key KEY] [--node-only]
#                      [--light-compression] [--debian-optimization]
#   scripts/package.sh --for-tests DIR
#
# --build: the Release build folder (default build-release); --out: where the packages go
# (default BUILD/packages); --version: the program's version (default the project's);
# --update-key: the Ed25519 public key (base64) that self-update trusts, none by default.
# --debian-optimization: Debian's own -O2 where the shipped packages take CMake's Release -O3.
# --for-tests DIR makes what the system test installs: a test signing key (made once,
# DIR/update-key.pem), then, built with its public key, both packages of this version and a node
# package one version newer, into DIR/packages. They are built with Debian's -O2, which compiles
# in a fifth less time than -O3: they are made at every test run and what they are tested for
# (installing, serving, updating) does not depend on how far the compiler optimized.
#
# Dependencies come from dpkg-shlibdeps; lintian checks both packages (scripts/lintian.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { printf 'package: %s\n' "$*"; }

build="$root/build-release"
out=""
version=""
update_key=""
node_only=0
optimization=release
for_tests=""
# xz as Debian's own packages; the test packages, made at every test run, are only compressed
# lightly (they are unpacked once, on this machine).
compression=(-Zxz -z6)
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --version) version=$2; shift 2 ;;
        --update-key) update_key=$2; shift 2 ;;
        --node-only) node_only=1; shift ;;
        --light-compression) compression=(-Zgzip -z1); shift ;;
        --debian-optimization) optimization=debian; shift ;;
        --for-tests) for_tests=$2; shift 2 ;;
        *) echo "package: unknown option $1" >&2; exit 2 ;;
    esac
done

project_version=$(sed -n 's/^project(quillon_dudo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

if [ -n "$for_tests" ]; then
    mkdir -p "$for_tests"
    dir=$(cd "$for_tests" && pwd)
    if [ ! -f "$dir/update-key.pem" ]; then
        openssl genpkey -algorithm ed25519 -out "$dir/update-key.pem.tmp"
        mv "$dir/update-key.pem.tmp" "$dir/update-key.pem"
    fi
    # The raw 32-byte public key: the last 32 bytes of its DER form.
    key=$(openssl pkey -in "$dir/update-key.pem" -pubout -outform DER | tail -c 32 | base64)
    next=$(echo "$project_version" | awk -F. '{ $NF = $NF + 1; print }' OFS=.)
    # The packages stand as long as nothing they are made of has changed: the sources and files
    # of the checkout outside the tests, the laid-out runtimes, the installed system, the key.
    # The two versions take turns in one build folder, so the build itself would always find
    # something to do again. Outside a git checkout they are always made.
    input_digest() {
        git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || return 1
        {
            (cd "$root" && git ls-files -z -co --exclude-standard -- . ':!tests' ':!tools' |
                sort -z | xargs -0 -r sha256sum) || exit 1
            find -L "$root/.deps" -type f -printf '%P %s %T@\n' | sort || exit 1
            stat -c '%Y' /var/lib/dpkg/status || exit 1
            c++ --version || exit 1
            echo "$key $project_version $next"
        } | sha256sum | cut -d' ' -f1
    }
    inputs=$(input_digest 2>/dev/null) || inputs=""
    if [ -n "$inputs" ] && [ -f "$dir/packages/inputs" ] &&
        [ "$(cat "$dir/packages/inputs")" = "$inputs" ]; then
        say "the packages in $dir/packages are up to date"
        exit 0
    fi
    rm -f "$dir"/packages/*.deb "$dir/packages/inputs"
    # Both versions come from one build folder: between them only what names the version is
    # compiled again, where a folder of its own would build the whole program a second time
    # whenever the compiler cache is cold.
    "${BASH_SOURCE[0]}" --build "$dir/release" --out "$dir/packages" --update-key "$key" \
        --light-compression --debian-optimization
    "${BASH_SOURCE[0]}" --build "$dir/release" --out "$dir/packages" --update-key "$key" \
        --version "$next" --node-only --light-compression --debian-optimization
    [ -z "$inputs" ] || echo "$inputs" >"$dir/packages/inputs"
    exit 0
fi

version=${version:-$project_version}
out=${out:-$build/packages}
mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)
arch=$(dpkg --print-architecture)
# The time the packages' changelogs carry: the last commit's.
stamp=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

# ---- the Release build ---------------------------------------------------------------------
# Debian's hardening flags, as a package build gets them (without debug information: the
# packages ship stripped programs).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# Debian's -O2 goes, so that the Release configuration's -O3 is the only level, unless Debian's
# optimization was asked for.
release_flags="-O3 -DNDEBUG"
drop_level=(-e 's/-O2//g')
if [ "$optimization" = debian ]; then
    release_flags="-DNDEBUG"
    drop_level=()
fi
flags() { dpkg-buildflags --get "$1" | sed -e 's/\(^\| \)-g\( \|$\)/ /g' "${drop_level[@]}"; }
cppflags=$(dpkg-buildflags --get CPPFLAGS)
# Builds in other folders of this checkout share the compiler cache.
export CCACHE_BASEDIR=$root
targets=(quillon-dudo quillon-service-control)
[ "$node_only" -eq 1 ] || targets+=(quillon-dudo-app quillon-dudo-admin-helper)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUIL_BUILD_TESTS=OFF \
    -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUIL_SYSTEMD_UNIT_DIR=/lib/systemd/system \
    -DQUIL_VERSION="$version" -DQUIL_UPDATE_PUBLIC_KEY="$update_key" \
    -DCMAKE_C_FLAGS="$(flags CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $cppflags" \
    -DCMAKE_C_FLAGS_RELEASE="$release_flags" -DCMAKE_CXX_FLAGS_RELEASE="$release_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
say "building ${targets[*]} (Release, version $version, $optimization optimization) in $build"
# The build's own output only when it fails, where a test's log shows it.
if ! cmake --build "$build" -j "${QUIL_PACKAGE_JOBS:-$(nproc)}" --target "${targets[@]}" \
    >"$build/package-build.log" 2>&1; then
    tail -n 60 "$build/package-build.log" >&2
    echo "package: the Release build failed; its output is in $build/package-build.log" >&2
    exit 1
fi

# ---- staging -------------------------------------------------------------------------------
stage=$build/stage
rm -rf "$stage"
stage_component() {  # stage_component COMPONENT FOLDER
    DESTDIR="$2" cmake --install "$build" --component "$1" --strip >/dev/null
    # Our own programs leave out the compiler's and linker's version notes too (.comment), as
    # Debian's own packages do; the runtime's libraries are handled where they are staged.
    local folder
    for folder in "$2/usr/bin" "$2/usr/lib/quillon-dudo"; do
        [ -d "$folder" ] || continue
        find "$folder" -maxdepth 1 -type f -perm -0100 -exec strip --remove-section=.comment {} +
    done
}

# The node's systemd units, for its maintainer scripts: all of them (the timers first, so that a
# stop of the list starts no pass meanwhile), and those enabled and started at installation.
units="ai.quillon.dudo.watchdog.timer ai.quillon.dudo.updater.timer ai.quillon.dudo.watchdog.service"
units="$units ai.quillon.dudo.updater.service ai.quillon.dudo.service"
started_units="ai.quillon.dudo.service ai.quillon.dudo.watchdog.timer ai.quillon.dudo.updater.timer"

# The shared parts of a package: its documents, the checksums and the control file.
finish_package() {  # finish_package FOLDER PACKAGE DEPENDS DESCRIPTION...
    local dir=$1 package=$2 depends=$3
    shift 3
    local doc="$dir/usr/share/doc/$package"
    install -d -m 0755 "$doc" "$dir/DEBIAN" "$dir/usr/share/lintian/overrides"
    install -m 0644 "$root/packaging/debian/copyright" "$doc/copyright"
    # A native package (its version is the program's): the changelog is changelog.gz.
    printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
        "$package" "$version" "$version" "Quillon <packages@quillon.ai>" "$(date -R -u -d "@$stamp")" |
        gzip -9n > "$doc/changelog.gz"
    chmod 0644 "$doc/changelog.gz"
    install -m 0644 "$root/packaging/debian/$package/lintian-overrides" \
        "$dir/usr/share/lintian/overrides/$package"
    for script in postinst prerm postrm; do
        if [ -f "$root/packaging/debian/$package/$script" ]; then
            sed -e "s/@UNITS@/$units/" -e "s/@STARTED_UNITS@/$started_units/" \
                "$root/packaging/debian/$package/$script" >"$dir/DEBIAN/$script"
            chmod 0755 "$dir/DEBIAN/$script"
        fi
    done
    (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum > DEBIAN/md5sums)
    chmod 0644 "$dir/DEBIAN/md5sums"
    # Files under /etc are the administrator's to change: dpkg keeps such changes on upgrades.
    if [ -d "$dir/etc" ]; then
        (cd "$dir" && find etc -type f -printf '/%p\n' | sort) > "$dir/DEBIAN/conffiles"
        chmod 0644 "$dir/DEBIAN/conffiles"
    fi
    {
        echo "Package: $package"
        echo "Version: $version"
        echo "Architecture: $arch"
        echo "Maintainer: Quillon <packages@quillon.ai>"
        echo "Installed-Size: $(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
        echo "Depends: $depends"
        echo "Section: net"
        echo "Priority: optional"
        echo "Homepage: https://quillon.ai"
        echo "Description: $1"
        shift
        for line in "$@"; do echo " $line"; done
    } > "$dir/DEBIAN/control"
    dpkg-deb --root-owner-group "${compression[@]}" --build "$dir" "$out/${package}_${version}_${arch}.deb" >/dev/null
    say "$out/${package}_${version}_${arch}.deb"
}

# Runtime dependencies of the ELF files, from the libraries they link (dpkg-shlibdeps wants a
# debian/control to read the package's name from). Libraries of the package itself (the
# runtime's own, found through the package's folders) need no dependency.
shlib_depends() {  # shlib_depends PACKAGE FOLDER FILES...
    local package=$1 dir=$2
    shift 2
    local work
    work=$(mktemp -d)
    mkdir "$work/debian"
    printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
        > "$work/debian/control"
    local libdirs=()
    while IFS= read -r d; do libdirs+=("-l$d"); done < <(find "$dir" -name '*.so*' -printf '%h\n' | sort -u)
    (cd "$work" && dpkg-shlibdeps -O --ignore-missing-info "${libdirs[@]}" -S"$dir" "$@" 2>/dev/null) |
        sed -n 's/^shlibs:Depends=//p'
    rm -rf "$work"
}

# ---- the node --------------------------------------------------------------------------------
node=$stage/quillon-dudo
stage_component node "$node"
# The runtime libraries come as their makers built them; only their symbol tables go, and they
# are libraries, not programs.
find "$node/usr/lib/quillon-dudo/runtime" -type f -name '*.so*' -exec \
    strip --strip-unneeded --remove-section=.comment --remove-section=.note {} + \
    -exec chmod 0644 {} +
install -d -m 0755 "$node/usr/share/doc/quillon-dudo"
install -m 0644 "$root/README.md" "$node/usr/share/doc/quillon-dudo/README.md"
mapfile -t elves < <(find "$node" -type f \( -perm -0100 -o -name '*.so*' \) -print)
node_depends=$(shlib_depends quillon-dudo "$node" "${elves[@]}")
# procps: the watcher reads the process table with ps.
finish_package "$node" quillon-dudo "$node_depends, procps" \
    "node of the Quillon distributed AI-inference network" \
    "Quillon Dudo turns this machine into a node of the Quillon network: it" \
    "registers with the network's registry, downloads the ONNX and GGUF models" \
    "it is given, and answers plain and end-to-end sealed inference tasks while" \
    "heat, load, power, idle time and schedule allow. It runs as the systemd" \
    "service ai.quillon.dudo, watched once a minute by" \
    "ai.quillon.dudo.watchdog.timer and updated by ai.quillon.dudo.updater.timer" \
    "when automatic updates are on; quillon-dudo configure sets it up."

# ---- the app ---------------------------------------------------------------------------------
if [ "$node_only" -eq 0 ]; then
    app=$stage/quillon-dudo-app
    stage_component app "$app"
    app_depends=$(shlib_depends quillon-dudo-app "$app" "$app/usr/bin/quillon-dudo-app" \
        "$app/usr/lib/quillon-dudo/admin-helper")
    # The node of this version or a newer one: the node updates itself (update apply) without
    # the app, which reads only the node's public files and runs its command line, and a node
    # whose files an older app could not read declares Breaks: on it, which the update then
    # refuses rather than remove the app. pkexec asks for the administrator password for the
    # actions of the app's polkit policy; xdg-open opens the logs folder.
    finish_package "$app" quillon-dudo-app "quillon-dudo (>= $version), pkexec, xdg-utils, $app_depends" \
        "tray app of the Quillon Dudo inference node" \
        "Shows in the desktop's indicator area what the Quillon Dudo node on this" \
        "machine is doing (serving, paused, cooling, updating), with a window of its" \
        "status and recent activity, and lets an administrator start, stop, reset" \
        "and set up the node. Each of those steps is a polkit action of its own" \
        "(ai.quillon.dudo.*), run by a small helper in /usr/lib/quillon-dudo."
fi
