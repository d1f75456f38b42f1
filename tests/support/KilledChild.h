// A test that needs a program killed in the middle of its work (as by a power
// cut) runs itself again in a child process: the same test program, filtered
// to the current test, with variables of the test's own added to its
// environment. The test body looks for them first and, in the child, does
// the work until it is killed.
//
//   if (const char* folder = std::getenv("MY_CHILD_FOLDER")) {
//     skyloom::test::LeaveToParent(dir_);  // the child's own temporary folder
//     ...record...; return;
//   }
//   std::string output;
//   ASSERT_TRUE(skyloom::test::RunThisTestUntilKilled({"MY_CHILD_FOLDER=" + folder}, &output)) << output;
#pragma once
#include <string>
#include <vector>

namespace skyloom::test {

// Runs the child and waits for it. true when SIGKILL ended it; its standard
// output and error in *output. The folders the child left to it are removed.
bool RunThisTestUntilKilled(const std::vector<std::string>& variables, std::string* output);

// The same for a child that may also end by itself: its wait status (as
// waitpid gives it), or -1 when it could not be started or was still running
// after the hang guard (said in *output).
int RunThisTestInChild(const std::vector<std::string>& variables, std::string* output);

// In the child: a temporary folder of its own (its fixture's) that its kill
// keeps it from removing; the parent removes it.
void LeaveToParent(const std::string& folder);

}  // namespace skyloom::test
