#!/usr/bin/env bash
# Runs one fuzzer: first over its seed corpus and the inputs that once made
# it fail, then on inputs of its own making until FUZZ_SECONDS (default 5)
# have passed.
#   fuzz/run-fuzzer.sh FUZZER NAME [DICTIONARY]
# Inputs that reach new code are kept beside the fuzzer in corpus/NAME, so
# later runs start from them while the seeds in fuzz/corpus stay small; an
# input that breaks a property is written to crashes/NAME/.
set -euo pipefail

fuzzer=$1 name=$2
here=$(dirname "$(realpath "$0")")
work=$(dirname "$(realpath "$fuzzer")")
mkdir -p "$work/corpus/$name" "$work/crashes/$name"

# libFuzzer adds new inputs to the first directory only.
corpora=("$work/corpus/$name" "$here/corpus/$name")
[[ -d $here/regressions/$name ]] && corpora+=("$here/regressions/$name")
options=(-max_total_time="${FUZZ_SECONDS:-5}" -timeout=10 -artifact_prefix="$work/crashes/$name/")
[[ $# -gt 2 ]] && options+=(-dict="$3")

if ! "$fuzzer" "${options[@]}" "${corpora[@]}"; then
  echo "run-fuzzer: $name failed; the input is in $work/crashes/$name/." \
    "Once the fault is mended, keep the input in fuzz/regressions/$name/." >&2
  exit 1
fi
