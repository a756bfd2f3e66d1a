#!/bin/sh
# with_sanitizer_reports.sh FOLDER COMMAND...: runs the command with the sanitizers writing
# their reports into FOLDER, and fails if the command fails or any report was written (a
# report from a program the tests started would otherwise only reach its standard error).
set -u
reports=$1
shift
rm -rf "$reports" && mkdir -p "$reports" || exit 1
export ASAN_OPTIONS="detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan"
"$@" || exit 1
if ls "$reports"/* >/dev/null 2>&1; then
    cat "$reports"/*
    exit 1
fi
