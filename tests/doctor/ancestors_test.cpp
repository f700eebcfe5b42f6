// The directories the doctor lists above the checked ones: each once, by the name it was
// reached by first, however many links lead to it. Run over a temporary tree in which "tmp" is a
// link to "private/tmp", as /tmp is on macOS.
#include "doctor/ancestors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/relay_harness.h"

namespace halvora {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> listed_below(const std::string& root, const std::string& checked) {
  std::vector<std::string> names;
  for (const PathFacts& facts : ancestors_of({{checked, CheckKind::Directory}})) {
    if (facts.path.starts_with(root + "/")) names.push_back(facts.path.substr(root.size() + 1));
  }
  return names;
}

TEST(Ancestors, EachDirectoryIsNamedOnceByTheNameMetFirst) {
  testing::TempHome scratch;
  // The tree's own name with its links followed, so that only the links made here are met.
  const std::string root = std::filesystem::canonical(scratch.path());
  std::filesystem::create_directories(root + "/private/tmp/above/home/channel");
  std::filesystem::create_directories(root + "/elsewhere/home/channel");
  ASSERT_EQ(::symlink("private/tmp", (root + "/tmp").c_str()), 0);  // relative, as on macOS
  ASSERT_EQ(::symlink((root + "/tmp/above/home").c_str(), (root + "/tmp/above-link").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere", (root + "/private/climb").c_str()), 0);  // climbs with ".."
  struct Case {
    const char* name;
    std::string checked;  // below root
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"below a link: the written names, then the link's target once",
       "tmp/above/home/channel",
       {"tmp", "tmp/above", "tmp/above/home", "private", "private/tmp"}},
      {"through a link whose text goes through another link",
       "tmp/above-link/channel",
       {"tmp", "tmp/above-link", "private", "private/tmp", "tmp/above", "tmp/above/home"}},
      {"through a link that climbs", "private/climb/home/channel",
       {"private", "private/climb", "private/climb/home", "elsewhere"}},
      {"no link", "elsewhere/home/channel", {"elsewhere", "elsewhere/home"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(listed_below(root, root + "/" + c.checked), ElementsAreArray(c.listed));
  }
}

}  // namespace
}  // namespace halvora
