/*
 * Checks how a service is installed, controlled and queried through launchd and systemd, and how
 * external commands are run. The manager tests pass a temporary directory as the filesystem root
 * and a fake command runner, so job and unit files land under that directory and no real service
 * is touched. A test scripts a reply with Expect before the call that consumes it, then inspects
 * the recorded command lines. Only the last test starts real processes.
 */
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_util.hpp"

namespace tavro::platform {
namespace {

// Compared byte for byte with the rendered plist, so tabs, newlines and the alphabetical key order
// all matter; any change to the renderer's layout must be mirrored here.
constexpr const char* kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Disabled</key>\n\t<false/>\n"
    "\t<key>KeepAlive</key>\n\t<true/>\n"
    "\t<key>Label</key>\n\t<string>tavro</string>\n"
    "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/usr/local/bin/tavro-service</string>\n\t</array>\n"
    "\t<key>RunAtLoad</key>\n\t<true/>\n"
    "\t<key>SessionCreate</key>\n\t<false/>\n"
    "\t<key>StandardErrorPath</key>\n\t<string>/var/log/tavro.err.log</string>\n"
    "\t<key>StandardOutPath</key>\n\t<string>/var/log/tavro.out.log</string>\n"
    "</dict>\n"
    "</plist>\n";

CommandResult out(int status, std::string text) { return CommandResult{status, std::move(text)}; }

TEST(Launchd, PlistBytes) {
    auto def = TavroServiceDefinition("/usr/local/bin/tavro-service");
    EXPECT_EQ(LaunchdManager::RenderPlist(def), kPlist);
    // The path is XML text inside a string element, so & and < must be escaped or the plist would
    // not parse.
    def.executable = "/Applications/A & B/<x>";
    EXPECT_NE(LaunchdManager::RenderPlist(def).find("<string>/Applications/A &amp; B/&lt;x&gt;</string>"),
              std::string::npos);
}

TEST(Launchd, InstallRefusesExistingJobAndCommandsUseJobPath) {
    test::TempDir root;
    FakeCommandRunner runner;
    LaunchdManager mgr(TavroServiceDefinition("/usr/local/bin/tavro-service"), runner, root.str());
    std::string job = (root.path() / "Library/LaunchDaemons/tavro.plist").string();
    EXPECT_EQ(mgr.JobPath(), job);

    ASSERT_TRUE(mgr.Install());
    EXPECT_EQ(test::ReadFile(job), kPlist);
    // The second install must fail and name the existing file rather than overwrite it.
    auto again = mgr.Install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Init already exists: " + job);

    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(mgr.Restart());
    // Scripted only now, after Restart has done its own unload, so the failure hits the unload
    // issued by Uninstall. The text given is a prefix of the command, which continues with the job
    // path.
    runner.Expect("launchctl unload", out(1, "Could not find specified service"));
    ASSERT_TRUE(mgr.Uninstall());  // a failed stop does not block removal
    EXPECT_FALSE(std::filesystem::exists(job));
    // Start gives the first load, Restart the unload and load pair, and Uninstall the last unload.
    // Install adds no line, since it only writes the file.
    EXPECT_EQ(runner.Lines(), (std::vector<std::string>{
                                  "launchctl load " + job,
                                  "launchctl unload " + job,
                                  "launchctl load " + job,
                                  "launchctl unload " + job,
                              }));
}

TEST(Launchd, StatusFromListOutputThenJobFile) {
    test::TempDir root;
    FakeCommandRunner runner;
    LaunchdManager mgr(TavroServiceDefinition("/x"), runner, root.str());

    auto missing = mgr.Status();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "the service is not installed");

    ASSERT_TRUE(mgr.Install());
    // A PID entry in the listing is what marks the job as running; the next reply exits with 0 too
    // but has no PID, and so reads as stopped.
    runner.Expect("launchctl list tavro",
                  out(0, "{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = \"tavro\";\n"
                         "\t\"PID\" = 4242;\n};\n"));
    EXPECT_EQ(mgr.Status().value(), ServiceStatus::Running);
    runner.Expect("launchctl list tavro",
                  out(0, "{\n\t\"Label\" = \"tavro\";\n\t\"LastExitStatus\" = 0;\n};\n"));
    EXPECT_EQ(mgr.Status().value(), ServiceStatus::Stopped);
    // launchctl does not know the job, but its file is still installed, so the answer is stopped
    // rather than the not-installed error seen before Install.
    runner.Expect("launchctl list tavro", out(113, "Could not find service \"tavro\" in domain"));
    EXPECT_EQ(mgr.Status().value(), ServiceStatus::Stopped);
    EXPECT_EQ(runner.Lines().back(), "launchctl list tavro");
}

TEST(Launchd, FailedCommandCarriesItsOutput) {
    test::TempDir root;
    FakeCommandRunner runner;
    LaunchdManager mgr(TavroServiceDefinition("/x"), runner, root.str());
    runner.Expect("launchctl load", out(5, "Load failed: 5: Input/output error\n"));
    auto r = mgr.Start();
    ASSERT_FALSE(r);
    // The error joins the exit status and the command's own text, so the cause reported by
    // launchctl reaches the caller.
    EXPECT_NE(r.error().message.find("exit status 5: Load failed: 5: Input/output error"),
              std::string::npos);
}

TEST(Systemd, UnitInstallAndStatus) {
    test::TempDir root;
    FakeCommandRunner runner;
    SystemdManager mgr(TavroServiceDefinition("/opt/tavro/tavro-service"), runner, root.str());
    std::string unit = (root.path() / "etc/systemd/system/tavro.service").string();

    auto missing = mgr.Status();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "the service is not installed");

    ASSERT_TRUE(mgr.Install());
    std::string text = test::ReadFile(unit);
    for (const char* want : {"ExecStart=/opt/tavro/tavro-service\n", "Restart=always\n",
                             "SuccessExitStatus=0 3\n", "Description=Tavro 控制服务器\n",
                             "WantedBy=multi-user.target\n"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want;
    }
    EXPECT_FALSE(mgr.Install());

    runner.Expect("systemctl is-active", out(0, "active\n"));
    EXPECT_EQ(mgr.Status().value(), ServiceStatus::Running);
    runner.Expect("systemctl is-active", out(3, "inactive\n"));
    EXPECT_EQ(mgr.Status().value(), ServiceStatus::Stopped);
    // A failed unit exits with 3 just like an inactive one, and both count as stopped.
    runner.Expect("systemctl is-active", out(3, "failed\n"));
    EXPECT_EQ(mgr.Status().value(), ServiceStatus::Stopped);

    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(mgr.Uninstall());
    EXPECT_FALSE(std::filesystem::exists(unit));
    auto lines = runner.Lines();
    // The reload being first also shows that the earlier Status call, made with no unit file
    // present, ran no command. It has to precede enable so that systemd sees the new unit.
    EXPECT_EQ(lines[0], "systemctl daemon-reload");
    EXPECT_EQ(lines[1], "systemctl enable tavro.service");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "systemctl start tavro.service"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "systemctl disable tavro.service"), lines.end());
}

TEST(Systemd, ExecutableWithBlanksIsQuoted) {
    auto def = TavroServiceDefinition("/opt/my tavro/tavro-service");
    // Without the quotes systemd would split the path at the blank and take /opt/my as the
    // program.
    EXPECT_NE(SystemdManager::RenderUnit(def).find("ExecStart=\"/opt/my tavro/tavro-service\"\n"),
              std::string::npos);
}

TEST(CommandRunner, RunsWithoutShellAndCapturesOutput) {
    PosixCommandRunner runner;
    auto r = runner.Run("sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r);
    // A nonzero exit is still a successful Run: the status is data for the caller. Output holds
    // both stdout and stderr.
    EXPECT_EQ(r->exitStatus, 3);
    EXPECT_NE(r->output.find("out"), std::string::npos);
    EXPECT_NE(r->output.find("err"), std::string::npos);
    // A shell would expand $(id) and end the command at the semicolon; here each argument reaches
    // echo unchanged.
    auto literal = runner.Run("echo", {"$(id)", ";", "x"});
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->output, "$(id) ; x\n");
    // A program that cannot be started is an error, unlike one that exits with a failure.
    EXPECT_FALSE(runner.Run("/nonexistent/tool", {}));
}

}  // namespace
}  // namespace tavro::platform
