#!/bin/sh
# Fuzzes a parser (the model loader's, the grammar reader) for a bounded time on a freshly generated corpus.
# usage: run-fuzz.sh CORPUS_TOOL FUZZER WORK_DIR SECONDS
set -eu
corpus_tool=$1 fuzzer=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
"$corpus_tool" "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
