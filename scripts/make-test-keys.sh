#!/usr/bin/env bash
# Placeholder: replaced by the key generator.
set -euo pipefail
mkdir -p "$1"; touch "$1/stamp"
