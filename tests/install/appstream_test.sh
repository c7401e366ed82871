#!/bin/sh
# The AppStream metainfo of the options program passes appstreamcli's
# validation (offline), so that software centres list it.
#   appstream_test.sh SOURCE-DIR
# Exit status 77: skipped (appstreamcli, package appstream, is missing).
command -v appstreamcli >/dev/null || { echo "skipped: appstreamcli is missing" >&2; exit 77; }
exec appstreamcli validate --no-net "$1"/data/org.miniaro.Miniaro.metainfo.xml
