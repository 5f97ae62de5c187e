// The remote view controller's host over the application's shell.
#include "app/shell/remote_view_host.h"

#include <gtest/gtest.h>

#include "app/support/test_shell.h"

namespace quarnel::app {
namespace {

TEST(ShellRemoteViewHost, DialogsGoThroughTheShellOfTheMoment) {
  TestShell shell;
  Shell* current = nullptr;
  ShellRemoteViewHost host([&] { return current; });
  // Before start-up there is no shell: every dialog is refused (the views count it as a cancel).
  EXPECT_FALSE(host.HasShell());
  EXPECT_FALSE(host.SaveFileDialog("report.zip").has_value());
  EXPECT_FALSE(host.MessageDialog({}).has_value());

  current = &shell;
  EXPECT_TRUE(host.HasShell());
  shell.answers = {Result<std::string>("/tmp/out/report.zip"), Result<std::string>("/tmp/in/a.txt"),
                   Result<std::string>("/tmp/in")};
  shell.multiAnswers = {Result<std::vector<std::string>>(std::vector<std::string>{"/a", "/b"})};
  EXPECT_EQ(host.SaveFileDialog("report.zip").value_or(""), "/tmp/out/report.zip");
  EXPECT_EQ(host.OpenFilesDialog(false).value_or(std::vector<std::string>{}), std::vector<std::string>{"/tmp/in/a.txt"});
  EXPECT_EQ(host.OpenFolderDialog().value_or(""), "/tmp/in");
  EXPECT_EQ(host.OpenFilesDialog(true).value_or(std::vector<std::string>{}), (std::vector<std::string>{"/a", "/b"}));
  // A cancelled single pick is no file at all.
  EXPECT_TRUE(host.OpenFilesDialog(false).value_or(std::vector<std::string>{"x"}).empty());
  ASSERT_GE(shell.asked.size(), 1u);
  EXPECT_EQ(shell.asked[0].kind, "save");
  EXPECT_EQ(shell.asked[0].options.defaultFilename, "report.zip");
  EXPECT_TRUE(shell.asked[0].options.canCreateDirectories);
  // A message dialog goes to the shell too; with nothing scripted it answers the cancel button.
  webapps::remote::RemoteMessageDialog question;
  question.message = "Leave?";
  question.buttons = {"Leave", "Stay"};
  question.cancelButton = "Stay";
  auto answer = host.MessageDialog(question);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->button, "Stay");
  EXPECT_EQ(shell.asked.back().kind, "message");
  EXPECT_EQ(shell.asked.back().message.title, "Leave?");
  host.LogWarning("page dialog: none");
  ASSERT_EQ(shell.warnings.size(), 1u);
}

TEST(ShellRemoteViewHost, QuestionsBecomeMessageDialogs) {
  webapps::remote::RemoteMessageDialog d;
  d.kind = "question";
  d.message = "Name?";
  d.detail = "more";
  d.buttons = {"OK", "Cancel"};
  d.defaultButton = "OK";
  d.cancelButton = "Cancel";
  d.textField = true;
  d.defaultText = "def";
  MessageDialogOptions o = remoteViewDialogOptions(d);
  EXPECT_EQ(o.kind, "question");
  EXPECT_EQ(o.title, "Name?");
  EXPECT_EQ(o.message, "more");
  EXPECT_EQ(o.buttons, d.buttons);
  EXPECT_EQ(o.defaultButton, "OK");
  EXPECT_EQ(o.cancelButton, "Cancel");
  EXPECT_TRUE(o.textField);
  EXPECT_EQ(o.defaultText, "def");
}

}  // namespace
}  // namespace quarnel::app
