// One fake tool as a program (its name comes from the build): see tests/fakes/fake_tools.h.
#include "tests/fakes/fake_tools.h"

#ifndef FAKE_TOOL_NAME
#error FAKE_TOOL_NAME must name the tool this program fakes
#endif

int main(int argc, char** argv) {
  return brelvane::fakes::FakeToolMain(FAKE_TOOL_NAME, argc, argv);
}
