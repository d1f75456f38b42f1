/*
 * Records each placeholder routine's call as its name and argument in a function-local static
 * list, so tests can see which routines were reached.
 */
#include "app/CommandPlaceholders.h"

#include "stacking/FieldRotation.h"

std::vector<MyPlaceholderCall>& myPlaceholderCalls() {
  static std::vector<MyPlaceholderCall> calls;
  return calls;
}

namespace {
void record(const char* name, long argument = 0) { myPlaceholderCalls().push_back({name, argument}); }
}  // namespace

void myFieldRotateMovie() { record("myFieldRotateMovie"); }
