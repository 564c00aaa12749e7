#include "framework/InstanceIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/WinCommandLine.h"

namespace {

// The programs' log and dump writer read the index while their global objects
// are constructed. A global of this file is constructed before the
// framework's own, as the programs' globals are, so it sees what they see.
struct IndexReadAtStart {
  IndexReadAtStart() {
    fromArgs = ParseInstanceIndexFromArgs({L"Kelvane", L"/instanceindex=2"});
    platform::SetCommandLineForTests({L"Kelvane", L"/instanceindex=5"});
    fromCommandLine = ParseInstanceIndexFromCommandLine();
    platform::SetCommandLineForTests({});
  }
  int fromArgs = -1;
  int fromCommandLine = -1;
};
const IndexReadAtStart g_indexReadAtStart;

TEST(InstanceIndexTest, WorksWhileGlobalObjectsAreConstructed) {
  EXPECT_EQ(g_indexReadAtStart.fromArgs, 2);
  EXPECT_EQ(g_indexReadAtStart.fromCommandLine, 5);
}

TEST(InstanceIndexTest, FromArguments) {
  struct Case {
    std::vector<std::wstring> args;
    int index;
  };
  const Case cases[] = {
      {{}, 0},
      {{L"Kelvane"}, 0},
      {{L"/instanceindex=3"}, 0},  // one argument only
      {{L"Kelvane", L"/instanceindex=3"}, 3},
      {{L"Kelvane", L"debug", L"/instanceindex=12"}, 12},
      {{L"Kelvane", L"/instanceindex=-2"}, 0},
      {{L"Kelvane", L"x/instanceindex=3"}, 0},
      {{L"Kelvane", L"x/instanceindex=3", L"/instanceindex=5"}, 0},  // only the first is read
      {{L"Kelvane", L"/instanceindex=3", L"/instanceindex=5"}, 3},
      {{L"/instanceindex=4", L"debug"}, 4},  // the program path counts too
      {{L"Kelvane", L"/instanceindex=7x"}, 7},
      {{L"Kelvane", L"/instanceindex=abc"}, 0},
      {{L"Kelvane", L"/instanceindex="}, 0},
      {{L"Kelvane", L"/INSTANCEINDEX=3"}, 0},
      {{L"Kelvane", L"/instanceindex=99999999999"}, 0},
  };
  for (const Case& c : cases) {
    std::wstring line;
    for (const std::wstring& arg : c.args) line += arg + L" ";
    EXPECT_EQ(ParseInstanceIndexFromArgs(c.args), c.index) << line;
  }
}

TEST(InstanceIndexTest, FromTheProcessCommandLine) {
  const std::vector<std::wstring> real = platform::GetCommandLineArgs();
  ASSERT_FALSE(real.empty());
  EXPECT_NE(real[0].find(L"InstanceIndexTest"), std::wstring::npos);
  EXPECT_EQ(ParseInstanceIndexFromCommandLine(), 0);

  platform::SetCommandLineForTests({L"Kelvane", L"/instanceindex=2"});
  EXPECT_EQ(ParseInstanceIndexFromCommandLine(), 2);
  platform::SetCommandLineForTests({});
  EXPECT_EQ(platform::GetCommandLineArgs(), real);
}

}  // namespace
