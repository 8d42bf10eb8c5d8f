// Tests of NtService: status records and their notifications, the control
// handler, and a real service process stopped by SIGTERM.
#include "support/service/NtService.h"

#include "ServiceTestUtil.h"
#include "support/error/Error.h"
#include "support/service/Logger.h"
#include "support/service/ProcessObjects.h"
#include "support/service/Threader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn so that the child
// inherits both socket paths.
extern char** environ;

namespace {

// Keeps the two channels of a service apart: notify receives what is sent to the service manager,
// syslog what goes to the event log. Each has its own queue, so the tests can check the order
// within a channel but not between the two.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(notify.bound && syslog.bound);
        setenv("NOTIFY_SOCKET", notify.path.c_str(), 1);
        setenv("VQ_SYSLOG_SOCKET", syslog.path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("VQ_SYSLOG_SOCKET");
    }
    SysTestDir dir;
    DatagramSink notify{dir.Sub("notify.sock")};
    DatagramSink syslog{dir.Sub("syslog.sock")};
};

std::string Field(const std::string& message, const std::string& name) {
    size_t at = ("\n" + message).find("\n" + name + "=");
    if (at == std::string::npos)
        return "<none>";
    size_t start = at + name.size() + 1;
    size_t end = message.find('\n', start);
    return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

// The steps run on one service and build on each other. The checkpoint grows by one with each
// report and returns to 0 on running. A smaller hint doesn't lower the current one: 5000 after
// 10000 leaves 10000. Running brings it down to 1000 and stopped to 0. SERVICE_AGAIN repeats the
// state before it.
TEST_F(ServiceTest, StatusReportsFollowTheWaitHintAndCheckpointRules) {
    NtService service;
    struct Step {
        int kind;
        int waitHint;
        int state, checkpoint, hint; // the record after the report
        const char* status;
    } steps[] = {
        {SERVICE_START_PENDING, 10000, 2, 1, 10000, "start pending"},
        {SERVICE_STOP_PENDING, 5000, 3, 2, 10000, "stop pending"},
        {SERVICE_AGAIN, 0, 3, 3, 10000, "stop pending"},
        {SERVICE_RUNNING, 0, 4, 0, 1000, "running"},
        {SERVICE_PAUSED, 0, 7, 1, 1000, "paused"},
        {SERVICE_STOPPED, 0, 1, 2, 0, "stopped"},
    };
    for (const Step& s : steps) {
        ServiceStatus before = service.GetStatus();
        service.SetStatus(s.kind, 0, 0, s.waitHint);
        ServiceStatus after = service.GetStatus();
        EXPECT_EQ(s.state, after.currentState) << s.status;
        EXPECT_EQ(s.checkpoint, after.checkpoint) << s.status;
        EXPECT_EQ(s.hint, after.waitHint) << s.status;
        std::string sent = notify.Next();
        EXPECT_EQ(s.status, Field(sent, "STATUS"));
        // The message carries the checkpoint from before the report; the record moves on
        // afterwards. The running step thus sends 3 while the record then reads 0.
        EXPECT_EQ(std::to_string(before.checkpoint), Field(sent, "X_CHECKPOINT")) << sent;
        EXPECT_EQ(s.kind == SERVICE_RUNNING ? "1" : "<none>", Field(sent, "READY")) << sent;
    }
}

TEST_F(ServiceTest, WaitHintsReachTheServiceManagerAsTimeoutExtensions) {
    NtService service;
    service.SetStatus(SERVICE_START_PENDING, 0, 0, 10000);
    // Hints are in milliseconds and the manager's field in microseconds: 10000 becomes 10000000.
    EXPECT_EQ("10000000", Field(notify.Next(), "EXTEND_TIMEOUT_USEC"));
    service.SetStatus(SERVICE_STOPPED, 3, 7, 0);
    std::string stopped = notify.Next();
    EXPECT_EQ("1", Field(stopped, "STOPPING"));
    EXPECT_EQ("3", Field(stopped, "X_EXIT_CODE"));
    EXPECT_EQ("7", Field(stopped, "X_SPECIFIC_EXIT_CODE"));
    EXPECT_EQ("<none>", Field(stopped, "EXTEND_TIMEOUT_USEC"));
}

TEST_F(ServiceTest, InterrogateResendsTheLastStatus) {
    NtService service; // the newest one is the process-wide service
    ASSERT_EQ(&service, NtService::Current());
    service.SetStatus(SERVICE_RUNNING, 0, 0, 0);
    // Takes the first report off the queue, so that the next message read is the answer to the
    // interrogation.
    notify.Next();
    NtService::ControlHandler(CONTROL_INTERROGATE);
    std::string again = notify.Next();
    EXPECT_EQ("running", Field(again, "STATUS"));
    // Running set the checkpoint to 0, and the resent status counted it up by one like any other
    // report.
    EXPECT_EQ(1, service.GetStatus().checkpoint);
    NtService::ControlHandler(99); // ignored
    EXPECT_TRUE(notify.Empty());
}

// The hang-up signal's work, as the service manager sees it: a reload
// around it while the service runs, nothing sent while it stops.
TEST_F(ServiceTest, AReloadIsToldOnlyWhileTheServiceRuns) {
    NtService service;
    struct Sent {
        DatagramSink* notify;
        std::string duringWork;
    } sent{&notify, ""};
    // The work gets its state through the void pointer, as a plain function would. Looking at the
    // socket from inside it shows what was sent before the work began.
    auto work = [](void* p) {
        Sent* s = static_cast<Sent*>(p);
        // Sent before the work, if at all: already waiting.
        s->duringWork = s->notify->Empty() ? "" : s->notify->Next();
    };
    service.SetStatus(SERVICE_RUNNING, 0, 0, 0);
    notify.Next();
    service.Reload(work, &sent);
    EXPECT_EQ("RELOADING=1", sent.duringWork);
    std::string after = notify.Next();
    EXPECT_EQ("1", Field(after, "READY")) << after;
    EXPECT_EQ("running", Field(after, "STATUS"));

    service.SetStatus(SERVICE_STOP_PENDING, 0, 0, 1000);
    notify.Next();
    // A marker that the work overwrites. Finding it empty afterwards proves that the work ran even
    // though no reload was told.
    sent.duringWork = "not run";
    service.Reload(work, &sent);
    EXPECT_EQ("", sent.duringWork);
    EXPECT_TRUE(notify.Empty());
}

TEST_F(ServiceTest, AStopWithoutALauncherOnlyWritesTheEndLine) {
    NtService service;
    // With no current launcher the stop controls have nothing to cancel, which leaves the log line
    // as their only effect.
    ASSERT_EQ(nullptr, Threader::Current());
    // A name this long shows that the log line carries the service name uncut.
    std::string longName(240, 'n');
    char* argv[] = {&longName[0], nullptr};
    service.ServiceMain(1, argv); // no start-up function: reports and logs only
    EXPECT_EQ("Vorquill Service[" + std::to_string(getpid()) + "]: Starting the Vorquill Service " +
                  longName,
              SyslogBody(syslog.Next()));
    EXPECT_EQ("start pending", Field(notify.Next(), "STATUS"));
    for (int control : {CONTROL_STOP, CONTROL_SHUTDOWN, CONTROL_PRESHUTDOWN}) {
        NtService::ControlHandler(control);
        std::string line = syslog.Next();
        EXPECT_EQ("<30>", SyslogPri(line));
        EXPECT_EQ("Vorquill Service[" + std::to_string(getpid()) +
                      "]: End of the Vorquill Service " + longName,
                  SyslogBody(line));
    }
    EXPECT_TRUE(notify.Empty());
}

// The service process of the test below: it reports running, serves until
// the stop control cancels its launcher, then reports stopped.
namespace {

// Guards cancelled, which the stop control sets through Listener and ServiceStartup waits for.
std::mutex stopLock;
std::condition_variable stopped;
bool cancelled = false;

class Listener : public Process {
public:
    void Cancel() override {
        // The flag is set under the lock, so the change can't fall between the waiter's check and
        // its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> hold(stopLock);
        cancelled = true;
        stopped.notify_all();
    }
};

int ServiceStartup(int, char**) {
    Listener listener;
    // The launcher has to exist before running is reported: the parent sends SIGTERM as soon as it
    // has seen that status, and the stop works by cancelling the launcher. The listener is
    // declared first and so outlives it.
    std::unique_ptr<Threader> launcher = Threader::Create(1, &listener);
    ProcessService().SetStatus(SERVICE_RUNNING, 0, 0, 0);
    {
        std::unique_lock<std::mutex> hold(stopLock);
        // The condition covers a Cancel that came before the wait as well as spurious wake-ups.
        stopped.wait(hold, [] { return cancelled; });
    }
    launcher->SuspendRemaining();
    ProcessService().SetStatus(SERVICE_STOPPED, 0, 0, 0);
    return 0;
}

} // namespace

TEST(ServiceChild, Run) {
    // A normal run of all tests would otherwise wait here for a stop that nobody sends.
    if (!getenv("VQ_SERVICE_CHILD"))
        GTEST_SKIP() << "runs only as the child of ServiceProcess tests";
    ProcessLogger().SetTag("vqftpd");
    Error e;
    EXPECT_EQ(1, ProcessService().Start(ServiceStartup, "vqftpd-svc", &e));
    EXPECT_FALSE(e.Test());
}

TEST_F(ServiceTest, ARealServiceReportsItsStatusesAndStopsOnSigterm) {
    // Set only around the spawn: the child takes its copy of the environment there, and this
    // process must not look like the child afterwards.
    setenv("VQ_SERVICE_CHILD", "1", 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=ServiceChild.Run", nullptr};
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv),
                             environ));
    unsetenv("VQ_SERVICE_CHILD");

    std::string first = notify.Next();
    EXPECT_EQ("start pending", Field(first, "STATUS")) << first;
    EXPECT_EQ("10000000", Field(first, "EXTEND_TIMEOUT_USEC"));
    std::string ready = notify.Next();
    EXPECT_EQ("1", Field(ready, "READY")) << ready;
    EXPECT_EQ("running", Field(ready, "STATUS"));
    std::string start = syslog.Next();
    EXPECT_EQ("<30>", SyslogPri(start));
    EXPECT_EQ("Vorquill Service[" + std::to_string(pid) +
                  "]: Starting the Vorquill Service vqftpd-svc",
              SyslogBody(start));

    // Sent only once the running status has been read, so the child is known to have its launcher
    // by then.
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_EQ("Vorquill Service[" + std::to_string(pid) +
                  "]: End of the Vorquill Service vqftpd-svc",
              SyslogBody(syslog.Next()));
    std::string last = notify.Next();
    // The message right after running is already stopped, so the stop sends no stop-pending status
    // in between.
    EXPECT_EQ("stopped", Field(last, "STATUS")) << last;
    EXPECT_EQ("1", Field(last, "STOPPING"));

    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    // The child is a gtest run of its own, so exit code 0 also means that the expectations in
    // ServiceChild.Run held.
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(syslog.Empty());
}
