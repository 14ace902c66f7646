// The built agent run as a child process: the options that print and exit,
// and the first start-up checks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "agent/startup/options.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The exit code of -1 marks a child that could not be started. A child that ran gives 0 to 255 for
// a normal exit, or 128 plus the signal number.
struct ChildRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the agent with `args` and exactly the environment `env`; the default
// configuration files are switched off through the environment so that no
// file of the machine is read.
ChildRun RunAgent(std::vector<std::string> args, std::vector<std::string> env = {"HM_CONFIG_FILE="}) {
  // O_CLOEXEC closes all four pipe ends when the child execs. The copies that dup2 makes at 1 and
  // 2 don't carry the flag, so they are all the child keeps of the pipes.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // The path goes in as argv[0] before any pointer is taken, because inserting moves the strings.
  // Both vectors are by-value copies, so data() gives the writable char* that posix_spawn asks
  // for, and each list must end in a null pointer.
  args.insert(args.begin(), HM_AGENT_BINARY);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildRun run;
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. After a failure there is
  // nothing to read or wait for, so the untouched result goes back.
  int rc = posix_spawn(&pid, HM_AGENT_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read never reports end of file, and the loop below would
  // wait for ever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  EXPECT_EQ(rc, 0);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }

  // Both pipes are drained together. Reading one to its end first could hang, with the child
  // blocked on writing to the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips an entry whose descriptor is negative, so a finished pipe can stay in the
      // array. The test is for any event, not just POLLIN, since a hang-up may come alone and read
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real error retires the pipe; an interrupted read leaves it open for the
        // next round.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is folded into the same number as in a shell: SIGABRT, signal 6, gives 134.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The version is spelled out here, while HelpJson compares with HM_VERSION, so a new version
// number needs an edit in this test.
TEST(EntryTest, Version) {
  for (const char* arg : {"--version", "-version"}) {
    ChildRun r = RunAgent({arg});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "hm-redis-metrics version 1.9.178\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryTest, BuildVersionIsOneLineEndingInTheRevision) {
  ChildRun r = RunAgent({"--build-version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(HM_BUILD_VERSION) + "\n");
  // Build time, toolchain, target, source revision.
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z GNU-[0-9.]+ linux/\S+ \S+\n)")))
      << r.out;
}

// One secret comes from the command line and one from the environment, and both must be masked.
// The given environment replaces the default argument, so HM_CONFIG_FILE has to be repeated. The
// two options missing at the end are the ones HelpSecretListsEverything expects to see.
TEST(EntryTest, HelpListsPublicOptionsWithoutSecrets) {
  ChildRun r =
      RunAgent({"--help", "-api-token=tok-s3cr3t"}, {"HM_CONFIG_FILE=", "HM_PROXY_URI=http://u:pw@p:3128"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith("hm-redis-metrics is \n\n  -aggr-bin-proto=\"true\"       "));
  EXPECT_THAT(r.out, HasSubstr("\n  -host-id=\"0\"                 Perform work related to this host ID\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  -proxy-uri                   \"<sensitive>\"\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  -info-freq                   \"1\"\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(r.out, Not(HasSubstr("pw@p")));
  EXPECT_THAT(r.out, Not(HasSubstr("-help-secret")));
  EXPECT_THAT(r.out, Not(HasSubstr("-robust-rate")));
}

TEST(EntryTest, HelpJson) {
  ChildRun r = RunAgent({"--help-json"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // ordered_json keeps the members in the order they were printed. The plain json type sorts them
  // by name, and the check of the key order below would then fail.
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["name"], "hm-redis-metrics");
  EXPECT_EQ(doc["version"], HM_VERSION);
  EXPECT_EQ(doc["buildVersion"], HM_BUILD_VERSION);
  EXPECT_FALSE(doc.contains("synopsis"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "version", "buildVersion", "options"));
  // Adding or removing an option that this output lists changes the count.
  EXPECT_EQ(doc["options"].size(), 56u);
  EXPECT_EQ(doc["options"][0]["name"], "aggr-bin-proto");
  EXPECT_FALSE(doc["options"][0].contains("scope"));
}

TEST(EntryTest, HelpSecretListsEverything) {
  ChildRun r = RunAgent({"--help-secret", "-api-token=tok-s3cr3t"});
  EXPECT_EQ(r.exit_code, 0);
  // The newline and two spaces tie each name to the start of an option's line. The equals sign in
  // "-h=" keeps "-host-id" or "-help" from passing for it.
  for (const char* name : {"-help-secret", "-license", "-h=", "-build-version", "-robust-rate", "-tag-blacklist",
                           "-host-id", "-vars-freq"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string("\n  ") + name)) << name;
  }
  EXPECT_THAT(r.out, Not(HasSubstr("s3cr3t")));
}

TEST(EntryTest, License) {
  ChildRun r = RunAgent({"--license"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(hm::agent::startup::LicenseText()) + "\n");
  // The comparison above takes its expected text from LicenseText() itself, so it can't tell that
  // a part is missing there. These names can.
  for (const char* part : {"fmt", "nlohmann/json", "libcurl", "OpenSSL", "RE2", "zlib", "hiredis", "gperftools",
                           "MIT", "curl License", "Apache License", "BSD 3-Clause", "zlib License"}) {
    EXPECT_THAT(r.out, HasSubstr(part));
  }
}

// The default environment holds no host ID. The pattern must match the whole of standard error, so
// a second line would fail the test too.
TEST(EntryTest, HostIdIsRequired) {
  ChildRun r = RunAgent({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\S+ \S+ \[FATAL\] pid\[[0-9]+\] host-id flag required\.\n)")))
      << r.err;
}

TEST(EntryTest, ClosedStandardErrorGivesTheExitCodeNotSigpipe) {
  int err_pipe[2];
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  close(err_pipe[0]);  // nobody reads the fatal line
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child starts with SIGPIPE at its default action whatever ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  // The signal set counts only with this flag. An ignored SIGPIPE is inherited through exec, so
  // without it a test runner that ignores the signal would let the test pass whatever the agent
  // does.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string binary = HM_AGENT_BINARY, noFiles = "HM_CONFIG_FILE=";
  char* argv[] = {binary.data(), nullptr};
  char* envp[] = {noFiles.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, HM_AGENT_BINARY, &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(err_pipe[1]);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(EntryTest, ParseErrorsAreFatal) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-host-id=abc"}, "invalid value \"abc\" for flag -host-id: parse error"},
      {{"-config-file=/nonexistent/hm-test.conf"}, "open /nonexistent/hm-test.conf: no such file or directory"},
  };
  // The newline after the message shows that nothing follows it on the line.
  for (const auto& [args, message] : cases) {
    ChildRun r = RunAgent(args);
    EXPECT_EQ(r.exit_code, 1) << message;
    EXPECT_THAT(r.err, HasSubstr("[FATAL] "));
    EXPECT_THAT(r.err, HasSubstr(message + "\n"));
  }
}

TEST(EntryTest, EnvironmentFeedsTheRequiredHostId) {
  // With a host ID from the environment the first check passes; the log
  // level from the command line silences the lines of later start-up steps.
  ChildRun r = RunAgent({"-log-level=0"}, {"HM_CONFIG_FILE=", "HM_HOST_ID=7"});
  // Exit code 1 is what the missing host ID gives. How the later steps end is left open, but they
  // must end, because RunAgent waits without a time limit.
  EXPECT_NE(r.exit_code, 1);
  EXPECT_THAT(r.err, Not(HasSubstr("host-id flag required.")));
}

}  // namespace
