#!/usr/bin/env bash
# Runs kestrin_tool inside a running testbed with the testbed's CA as the CA bundle of its resource
# archive (a ".dat" beside a copy of the tool; verification stays on).
#   KESTRIN_BUILD_DIR=DIR KESTRIN_TOOL_WORK=DIR run_tool.sh [tool arguments...]
# KESTRIN_BUILD_DIR holds bin/ (the tool and the storage libraries) and
# resources/kestrin_tool.msg; KESTRIN_TOOL_WORK receives the copy (tool/) and is the tool's
# current folder (run/, where its logs go). Ends with the tool's exit code.
set -euo pipefail
build=$(cd "${KESTRIN_BUILD_DIR:?}" && pwd)
mkdir -p "${KESTRIN_TOOL_WORK:?}"
work=$(cd "$KESTRIN_TOOL_WORK" && pwd)
: "${KESTRIN_TESTBED_CA_BUNDLE:?run this inside testbed/run}"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$work/tool" "$work/run"
cp "$build/bin/kestrin_tool" "$build"/bin/lib*.so "$work/tool/"
python3 "$source_dir/tools/pack_archive.py" --output "$work/tool/archive.zip" \
  "kestrin_tool.msg=$build/resources/kestrin_tool.msg" \
  "resource.xml=$source_dir/resources/resource.xml" \
  "cert_bundle.pem=$KESTRIN_TESTBED_CA_BUNDLE"
python3 "$source_dir/tools/pack_archive.py" --install "$work/tool/archive.zip" --dat "$work/tool/kestrin_tool.dat"
rm -f "$work/tool/archive.zip"
cd "$work/run"
set +e
"$work/tool/kestrin_tool" "$@"
code=$?
set -e
exit $code
