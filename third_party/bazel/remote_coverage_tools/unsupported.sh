#!/bin/sh
echo "error: coverage is not supported by this build" >&2
exit 1
