// The example client's command line: every action and its arguments are checked before the
// client connects, so a mistake is a usage error that reaches no gateway; --help is not one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopbackGateway.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::LoopbackGateway;

const std::string kClient = KORVELI_CLIENT;

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the client with `arguments` and reads what it writes on standard output, or on standard
// error only (`errors`), to its end.
Outcome runClient(const std::vector<std::string>& arguments, bool errors) {
  std::vector<std::string> argv{kClient};
  if (errors) argv = {"/bin/bash", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", kClient};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess client(argv);
  Outcome run;
  while (const auto line = client.readLine(30s)) run.lines.push_back(*line);
  run.status = client.wait(30s);
  return run;
}

TEST(ClientArguments, MistakesAreUsageErrorsThatConnectToNothing) {
  LoopbackGateway gateway;
  const std::string url = gateway.url("alice");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool errors;          // what to read: standard error (the usage error) or standard output
    std::string problem;  // the line that names the mistake, when there is one
  };
  const Case cases[] = {
      // Found before the earlier actions run, not when reached.
      {{url, "wait", "3", "frobnicate"}, 2, true, "korveli-client: unknown action frobnicate"},
      {{url, "answer", "sideways"}, 2, true, "korveli-client: answer takes audio, video or both, not sideways"},
      {{url, "join", "room", "call"}, 2, true, "korveli-client: call: missing address"},
      {{url, "send", "room"}, 2, true, "korveli-client: send: missing message"},
      {{url, "publish", "room", "leave", "room"}, 2, true, "korveli-client: publish takes KEY=VALUE pairs"},
      {{url, "wait", "soon"}, 2, true, "korveli-client: wait takes a number of seconds"},
      {{url, "join", "room", "-"}, 2, true, "korveli-client: join: EXPIRY is a whole number of seconds, not -"},
      {{"--help"}, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const Outcome run = runClient(c.arguments, c.errors);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(gateway.control({{"cmd", "status"}})["accepted"], 0) << "it connected";
    if (!c.problem.empty()) {
      EXPECT_EQ(run.lines.empty() ? "" : run.lines.front(), c.problem);
    }
    EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                            [](const std::string& line) { return line.starts_with("usage: korveli-client "); }));
  }
}

}  // namespace
