#!/usr/bin/env bash
# Checks an executable linked with pelmora_link_syphon_framework: it requires "Syphon", its
# run paths are the three framework folders in order (then the runtime's), and it starts
# with the framework's class registered.
set -u
exe=$1 home=$2
dyn=$(readelf -d "$exe") || exit 1
status=0
grep -q 'NEEDED.*\[Syphon\]' <<<"$dyn" || { echo "no DT_NEEDED Syphon"; status=1; }
runpath=$(sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p' <<<"$dyn")
want="/Library/Frameworks/Syphon.framework:$home/Library/Frameworks/Syphon.framework:\$ORIGIN/../Frameworks/Syphon.framework:\$ORIGIN/../lib"
[ "$runpath" = "$want" ] || { echo "run paths: $runpath"; echo "expected:  $want"; status=1; }
out=$("$exe") || { echo "probe: $out"; status=1; }
[ "$out" = "SyphonMetalServer registered" ] || { echo "probe said: $out"; status=1; }
[ $status -eq 0 ] && echo "ok: $runpath"
exit $status
