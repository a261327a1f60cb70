#!/usr/bin/env bash
# Builds the Windows agent with its unit tests and tests it under Wine:
#   1. the unit tests, cross-built, each run with wine (ctest in build-windows/);
#   2. the agent's integration tests of the Linux build (build/, which must exist) with
#      velmora-agent.exe under wine as the agent, against the Linux local Edge, control plane and
#      servers on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}
# Twice as many tests as processors, as for the Linux tests: many of them mostly wait.
test_jobs=$((jobs * 2))

if [ ! -x build/tests/integration_tests ]; then
  echo "The Linux build with its tests is needed first: scripts/build.sh release" >&2
  exit 1
fi
scripts/build-windows.sh --tests

echo "== Windows unit tests under Wine"
(cd build-windows && ctest --output-on-failure -j "$test_jobs" --timeout 300)

echo "== integration tests with velmora-agent.exe under Wine"
launcher=$PWD/build-windows/velmora-agent-under-wine
# The Wine prefix is named here once: the tests give the agent a HOME of their own.
wine_prefix=${VELMORA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-wine}
cat > "$launcher" <<EOF
#!/bin/sh
# velmora-agent.exe under Wine, for the Linux integration tests (written by scripts/test-windows.sh).
VELMORA_WINEPREFIX='$wine_prefix' exec "$PWD/scripts/windows/wine-run.sh" "$PWD/build-windows/agent/velmora-agent.exe" "\$@"
EOF
chmod +x "$launcher"
# The tests that run the agent program as a user would. Left out: the ones that look at Linux
# process details (open descriptors, POSIX file modes, SIGTERM, which Wine turns into an immediate
# end rather than a console close) and the load tests, which measure the Linux build.
tests=(
  'CommandLineBinaryTest\.'
  'RunSession\.(ConnectsAuthenticatesAndListsTunnelsById|RefusedTokenIsRetriedWithDoublingDelay|RevokeEndsTheConnectionAndReconnectsAfterInitialBackoff|SurvivesTheEdgeClosingTheConnection|SurvivesTheEdgeGoingAwayAndComingBackOnTheSamePort|WithoutConfigurationOrEdgeReportsMissingEdge|MissingCaFileIsReportedBeforeAnyConnection|UnexpectedAuthAnswerFailsTheAttemptWithoutShowingTheToken|TokenAppearsInNoLogOrErrorOnAnyPath|ProbeReportsReachTheEdge)$'
  'Signals/RunSessionSignal\.StopsWithShuttingDownAndStatusZero/Sigint'
  'TunnelRelay\.'
  'LoginTest\.'
  'ProbeCommandTest\.'
  'MetricsEndpoint\.AnAddressThatCannotBeServedStopsTheAgentAndNamesIt$'
  'DoctorTest\.(EverythingRightGivesOnlyOkLinesAndStatusZero|NothingToGoOnFailsTheConfigurationAndStillAsksTheService|CertificateDatesNameTheDateAndTheClock|EachTunnelSaysWhatAnswersOnItsLocalPort|ASecondAgentOnTheSameTokenIsNamedAndNotPushedOff)$'
)
regex=$(IFS='|'; echo "${tests[*]}")
# Open on Windows: a server that answers a plain request with TLS and closes resets the connection
# there before the agent has read the answer, so it reports the reset instead of naming the scheme.
known_open='LoginTest\.SchemeThatDoesNotMatchTheServerSaysWhichToUse'

(cd build && VELMORA_TEST_AGENT=$launcher VELMORA_TEST_AGENT_SYSTEM=windows ctest --output-on-failure -j "$test_jobs" --timeout 300 -L integration -R "$regex" -E "$known_open")
