// Puts the process in another numeric locale for a stretch of a test, as the
// GTK back end's start-up puts the user's own in place, and restores the one
// before when the stretch ends, whichever way it ends.
#pragma once
#include <locale.h>

#include <string>

class TestNumericLocale {
 public:
  explicit TestNumericLocale(const char* name)
      : previous_(setlocale(LC_NUMERIC, nullptr)), set_(setlocale(LC_NUMERIC, name) != nullptr) {}
  ~TestNumericLocale() { setlocale(LC_NUMERIC, previous_.c_str()); }
  TestNumericLocale(const TestNumericLocale&) = delete;
  TestNumericLocale& operator=(const TestNumericLocale&) = delete;

  // False when the locale is missing: the test fails on it (scripts/deps
  // generates de_DE.UTF-8), it never skips.
  bool set() const { return set_; }

 private:
  std::string previous_;
  bool set_;
};
