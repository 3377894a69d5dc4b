#!/usr/bin/env bash
# Checks the tool's manual page.
#   check_man_page.sh render PAGE...     groff lays each out without a warning
#   check_man_page.sh options PAGE TOOL  every option of TOOL --help is described
set -euo pipefail
mode=$1 page=$2
case $mode in
  render)
    shift
    failed=0
    for page in "$@"; do
      warnings=$(groff -k -man -Tutf8 -ww -z "$page" 2>&1)
      if [ -n "$warnings" ]; then
        printf '%s:\n%s\n' "$page" "$warnings"
        failed=1
      fi
    done
    exit $failed
    ;;
  options)
    tool=$3
    # The options are the dash words before the description, on the lines
    # of the help that begin with an option ("  -o PATH   save to ...").
    options=$("$tool" --help | sed -n 's/^ \{1,6\}\(-[^ ].*\)$/\1/p' | sed 's/   .*//' |
      grep -o -e '--\?[A-Za-z0-9][A-Za-z0-9-]*' | sort -u)
    [ -n "$options" ] || { echo "no options found in $tool --help"; exit 1; }
    # In the page a dash is written \-; an option is described where it is
    # set in bold: on a line of .B, .BI or .BR, or after \fB.
    bold=$(sed 's/\\-/-/g' "$page" | sed -n -e 's/^\.B[IR]\{0,1\} //p' -e 's/.*\\fB//p')
    missing=0
    for option in $options; do
      # A here-string, not a pipe: grep -q stops reading at the first match,
      # and under pipefail the writer's SIGPIPE would read as "not found".
      if ! grep -q -E -e "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" <<<"$bold"; then
        echo "the manual page describes no $option (add it under OPTIONS)"
        missing=1
      fi
    done
    exit $missing
    ;;
  *)
    echo "usage: check_man_page.sh render|options PAGE [TOOL]" >&2
    exit 2
    ;;
esac
