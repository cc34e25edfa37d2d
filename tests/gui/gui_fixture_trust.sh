#!/usr/bin/env bash
# The trust review as a fixture run shows it (OPC_LUMVAR_FIXTURE=trust-review): a canned
# certificate of the fixture's WTP SCADA server waiting for a decision, against its golden image.
#
# usage: gui_fixture_trust.sh PROGRAM OUTPUT_DIR
# UPDATE_GOLDEN=1 replaces the golden image with this run's screenshot.
set -euo pipefail

mode=fixture program="$1" out="$2"
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
start_xvfb
export OPC_LUMVAR_FIXTURE=trust-review
start_program "$program"
key shift
shot fixture-trust 1.5
key Escape
close_program
finish
