// What Windows shows in the properties of every file we ship: each .sem
// and semhost.exe carry a version resource with their description (the
// module's own name, or "semhost"), the product's name, and the version
// from VERSION as file and product version, and no other text. Read
// through the system's own version API, as Explorer reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugins.h"
#include "ring_builds.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

#if defined(_WIN32)
struct VersionTexts {
  bool found = false;
  std::vector<std::string> names;  // every string value the resource holds
  std::string value(const char* name) const;
};

// The string values of the resource's one language block, by the names that
// exist in a version resource.
VersionTexts read_version_texts(const std::string& path) {
  VersionTexts texts;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return texts;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return texts;
  texts.found = true;
  static const char* const kNames[] = {"Comments",        "CompanyName",     "FileDescription",
                                       "FileVersion",     "InternalName",    "LegalCopyright",
                                       "LegalTrademarks", "OriginalFilename", "PrivateBuild",
                                       "ProductName",     "ProductVersion",  "SpecialBuild"};
  for (const char* name : kNames) {
    void* value = nullptr;
    UINT length = 0;
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (VerQueryValueA(block.data(), query.c_str(), &value, &length) && length > 0)
      texts.names.push_back(std::string(name) + "=" + static_cast<const char*>(value));
  }
  return texts;
}

std::string file_version() {
  std::ifstream in(RING_VERSION_FILE);
  std::string version;
  std::getline(in, version);
  return version;
}

void expect_texts(const std::string& path, const std::string& description) {
  const VersionTexts texts = read_version_texts(path);
  ASSERT_TRUE(texts.found) << path << " has no version resource";
  const std::string version = file_version();
  const std::vector<std::string> expected = {
      "FileDescription=" + description, "FileVersion=" + version,
      "ProductName=KVD Ring modulators", "ProductVersion=" + version};
  EXPECT_EQ(texts.names, expected) << path;
}
#endif

}  // namespace

TEST(VersionResource, EveryModuleNamesItselfWithTheVersion) {
#if defined(_WIN32)
  for (const ring::Build& build : ring::kBuilds) {
    SCOPED_TRACE(build.file);
    expect_texts(ringtest::plugin_path(build.inputs), build.name);
  }
#else
  GTEST_SKIP() << "version resources exist in the Windows build only";
#endif
}

TEST(VersionResource, SemhostCarriesOneToo) {
#if defined(_WIN32)
  expect_texts(SEMHOST_PROGRAM, "semhost");
#else
  GTEST_SKIP() << "version resources exist in the Windows build only";
#endif
}
