#!/bin/sh
# The Foyer Demo's set-up command, which the installer runs once the files are unpacked:
#
#   /bin/sh setup.sh INSTALL_DIR
#
# Its whole environment is the installer's environment dictionary: PATH, HOME, USER, TMPDIR, the
# preferences' Environment and whatever the pages set (DEMO_INSTALL_DIR, DEMO_LICENCE_ACCEPTED).
# The install page shows its output line by line as it runs, and reads its exit status.
set -eu

target=${1:?usage: setup.sh INSTALL_DIR}
if [ "${DEMO_LICENCE_ACCEPTED:-}" != yes ]; then
    echo "setup.sh: the licence was not accepted" >&2
    exit 3
fi
if [ "${DEMO_INSTALL_DIR:-$target}" != "$target" ]; then
    echo "setup.sh: asked to set up $target, but the pages chose $DEMO_INSTALL_DIR" >&2
    exit 4
fi

echo "Setting up the Foyer Demo in $target"
echo "Making bin/foyer-demo executable"
chmod 755 "$target/bin/foyer-demo"
echo "Writing install-receipt.txt"
{
    echo "installed-at=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "installed-by=${USER:-unknown}"
    echo "installed-into=$target"
} > "$target/install-receipt.txt"
