// A test that needs a program killed in the middle of its work (as by a power
// cut) runs itself again in a child process: the same test program, filtered
// to the current test, with variables of the test's own added to its
// environment. The test body looks for them first and, in the child, does
// the work until it is killed.
//
//   if (const char* folder = std::getenv("MY_CHILD_FOLDER")) { ...record...; return; }
//   std::string output;
//   ASSERT_TRUE(skyloom::test::RunThisTestUntilKilled({"MY_CHILD_FOLDER=" + folder}, &output)) << output;
#pragma once
#include <string>
#include <vector>

namespace skyloom::test {

// Runs the child and waits for it. true when SIGKILL ended it; its standard
// output and error in *output.
bool RunThisTestUntilKilled(const std::vector<std::string>& variables, std::string* output);

}  // namespace skyloom::test
