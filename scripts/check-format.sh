#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every C and C++ file of the repository is as clang-format-14
# writes it (.clang-format): a file that is not fails the check and names
# the line. Format a file with `clang-format-14 -i FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh format
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
echo "check-format.sh: $(git ls-files '*.c' '*.cpp' '*.h' | wc -l) files as clang-format-14 writes them"
