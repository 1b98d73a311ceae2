#!/bin/sh
# The pelmora command, installed as <prefix>/bin/pelmora: starts the executable in
# <prefix>/lib/pelmora/bin by that path. The executable looks for its frame-sharing framework
# beside the path it was started by, without resolving links, so a link from here to it would
# send the search to <prefix>/Frameworks. Links to this launcher are resolved here instead.
self=$(readlink -f -- "$0") || exit 127
bin=${self%/*}
prefix=${bin%/*}
exec "$prefix/lib/pelmora/bin/pelmora" "$@"
