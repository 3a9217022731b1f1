// SPDX-License-Identifier: MIT
// Tests of one scenario's run, in-process: the real receivers, relay and
// sender started, judged, stopped and reaped. Senders here are drel-send and
// small shell commands; the paths come from the build.
#include "check_batch.h"
#include "check_explore.h"
#include "check_files.h"
#include "check_grading.h"
#include "check_jobs.h"
#include "check_json.h"
#include "check_plan.h"
#include "check_report.h"
#include "check_summary.h"
#include "check_text.h"
#include "check_verdict.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const check_scenario *scenario(const char *name)
{
    for (const check_scenario &sc : check_scenarios())
        if (sc.name == name)
            return &sc;
    return nullptr;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_lines_with(const std::string &text, const std::string &part)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos)
            n++;
    return n;
}

// Whether pid ends within a few seconds: gone, or a zombie that its new
// parent (the process it was handed to when its own ended) has not reaped
// yet. A signal is delivered when its target next runs, not when kill
// returns, so the end is awaited.
bool ends(pid_t pid)
{
    for (int ms = 0; ms < 5000; ms += 10) {
        if (kill(pid, 0) == -1 && errno == ESRCH)
            return true;
        std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// A receiver started late missed at least one of the sent SYNs, and answered
// each one it read at once. How many went before it bound its port depends
// on the machine's load.
void expect_late_start(const std::string &receiver_trace, int sent)
{
    std::istringstream trace(receiver_trace);
    int read = 0, answered = 0;
    bool awaiting = false;
    for (std::string line; std::getline(trace, line);) {
        if (line.rfind("consume:", 0) == 0)
            continue;
        if (awaiting && line.find(" s ack ") != std::string::npos)
            answered++;
        awaiting = line.find(" r syn ") != std::string::npos;
        read += awaiting;
    }
    EXPECT_GE(read, 1);
    EXPECT_LT(read, sent);
    EXPECT_EQ(answered, read);
}

class CheckRun : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/check-run-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        programs.receiver[0] = QUELMO;
        programs.receiver[1] = BRISKO;
        programs.receiver[2] = OLVEK;
        programs.relay = RELAY;
    }
    void TearDown() override
    {
        check_remove_tree(base.c_str());
        // Every process a run started has been reaped.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    check_result run(const char *name, const std::vector<std::string> &cmd, bool keep, double scale = 1)
    {
        const check_scenario *sc = scenario(name);
        EXPECT_NE(sc, nullptr) << name;
        return run(*sc, cmd, keep, scale);
    }

    check_result run(const check_scenario &sc, const std::vector<std::string> &cmd, bool keep, double scale = 1)
    {
        const std::string &name = sc.name;
        sender = cmd;
        check_job job{};
        job.sc = &sc;
        job.file_seed = 7;
        std::string why;
        EXPECT_EQ(check_take_ports(&job.ports, &why), 0) << why;
        job.dir = base + "/" + name;
        job.keep = keep;
        job.relay_seed = 1;
        job.clock = check_clock_of(1);
        job.time_scale = scale;
        job.programs = &programs;
        job.sender = &sender;
        job.sender_name = sender[0].c_str();
        check_result r;
        check_run(job, &r);
        check_release_ports(&job.ports);
        return r;
    }

    std::vector<std::string> send(std::initializer_list<const char *> extra = {})
    {
        std::vector<std::string> cmd = {SEND};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        for (const char *w : {"{host}", "{port}", "{lport}", "{file}"})
            cmd.push_back(w);
        return cmd;
    }

    std::string base;
    check_programs programs;
    std::vector<std::string> sender;
};

TEST_F(CheckRun, ACorrectSenderPassesAndLeavesNothingBehind)
{
    check_result r = run("multiple-1012", send({"-q"}), false);
    EXPECT_TRUE(r.setup_error.empty()) << r.setup_error;
    EXPECT_TRUE(r.pass) << check_join_reasons(r);
    // SYN, 100 full segments and the FIN at least.
    EXPECT_GE(r.datagrams, 102);
    EXPECT_GT(r.seconds, 0);
    EXPECT_NEAR(r.goodput, 101200 / r.seconds, 1);
    EXPECT_NE(access((base + "/multiple-1012").c_str(), F_OK), 0);
}

TEST_F(CheckRun, KeptFilesAreTheRunsOwn)
{
    check_result r = run("relay-loss", send(), true);
    EXPECT_TRUE(r.pass) << check_join_reasons(r) << r.setup_error;
    std::string dir = base + "/relay-loss";
    for (const char *f : {"file", "outputFile", "receiver.trace", "relay.trace", "sender.stdout", "sender.stderr"})
        EXPECT_EQ(access((dir + "/" + f).c_str(), F_OK), 0) << f;
    struct stat st;
    ASSERT_EQ(stat((dir + "/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512 * 1024);
    // The relay lost data segments: they were read only once sent again.
    EXPECT_GT(count_lines_with(read_all(dir + "/relay.trace"), "dropped (loss)"), 0);
    // drel-send's own trace went to sender.stdout; the receiver read every
    // segment it sent that the relay let through.
    EXPECT_GT(count_lines_with(read_all(dir + "/sender.stdout"), " s dat "), 512);
}

TEST_F(CheckRun, TheLateReceiverMissesTheFirstSyn)
{
    check_result r = run("late-receiver", send(), true);
    EXPECT_TRUE(r.pass) << check_join_reasons(r) << r.setup_error;
    std::string dir = base + "/late-receiver";
    int sent = count_lines_with(read_all(dir + "/sender.stdout"), " s syn ");
    expect_late_start(read_all(dir + "/receiver.trace"), sent);
}

TEST_F(CheckRun, TheLateReceiverBehindTheRelayMissesTheFirstSyn)
{
    // The relay is up from the start; the receiver behind it starts once
    // the relay has passed on the first SYN.
    check_scenario sc = *scenario("late-receiver");
    sc.name = "late-behind-relay";
    sc.relay = "--data-delay 1";
    check_result r = run(sc, send(), true);
    EXPECT_TRUE(r.pass) << check_join_reasons(r) << r.setup_error;
    std::string dir = base + "/late-behind-relay";
    int sent = count_lines_with(read_all(dir + "/sender.stdout"), " s syn ");
    int relayed = count_lines_with(read_all(dir + "/relay.trace"), " > syn ");
    EXPECT_EQ(relayed, sent);
    expect_late_start(read_all(dir + "/receiver.trace"), sent);
}

TEST_F(CheckRun, ASenderThatDoesNotExitIsStoppedWithEverythingItStarted)
{
    // The sender leaves a child of its own behind, deaf to SIGTERM, and
    // sleeps; both must go.
    check_result r = run("one-byte", {"/bin/sh", "-c", "(trap '' TERM; exec sleep 300) & echo $! > child; exec sleep 300"},
                         true, 0.02);
    ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
    EXPECT_FALSE(r.pass);
    ASSERT_FALSE(r.reasons.empty());
    EXPECT_EQ(r.reasons[0].text, "stalled: nothing delivered or accepted within the 0.6 s limit");
    EXPECT_NE(check_join_reasons(r).find("output differs: 0 of 1 bytes"), std::string::npos);
    EXPECT_NE(check_join_reasons(r).find("no fin"), std::string::npos);
    pid_t child = std::atoi(read_all(base + "/one-byte/child").c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends(child));
}

TEST_F(CheckRun, HowTheSenderEndedIsItsVerdict)
{
    struct {
        std::vector<std::string> cmd;
        const char *first;  // the first reason
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, "exit status 3"},
        {{"/bin/sh", "-c", "kill -9 $$"}, "exit status signal 9"},
        {{"/bin/sh", "-c", "exit 0"}, "output differs: 0 of 1 bytes"},
    };
    for (const auto &c : cases) {
        check_result r = run("one-byte", c.cmd, false);
        ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
        EXPECT_FALSE(r.pass);
        ASSERT_FALSE(r.reasons.empty()) << c.first;
        EXPECT_EQ(r.reasons[0].text, c.first);
    }
}

TEST_F(CheckRun, PlaceholdersReachTheSender)
{
    check_result r = run("one-byte", {"/bin/sh", "-c", "echo \"$0|$1|$2|${3#/}\" > words", "h{host}", "{port}", "{lport}",
                                      "{file}"},
                         true);
    ASSERT_TRUE(r.setup_error.empty()) << r.setup_error;
    std::string words = read_all(base + "/one-byte/words");
    EXPECT_EQ(words.rfind("h127.0.0.1|", 0), 0u) << words;
    // {file} is the absolute name of the scenario's file.
    EXPECT_NE(words.find("|" + base.substr(1) + "/one-byte/file\n"), std::string::npos) << words;
}

TEST_F(CheckRun, ASenderThatCannotBeRunIsASetUpError)
{
    check_result r = run("one-byte", {base + "/no-such-sender"}, false);
    EXPECT_EQ(r.setup_error, "cannot run " + base + "/no-such-sender: No such file or directory");
    EXPECT_FALSE(r.pass);
}

}  // namespace
