#!/usr/bin/env bash
# Sets up what is missing, builds the release preset and runs `korvix demo` on
# OpenCV's sample clip; the results land in korvix-demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release
cmake --build --preset release
build/release/tools/korvix demo "$@"
echo "See korvix-demo/contact_sheet.png, korvix-demo/overlay.avi and korvix-demo/summary.txt"
