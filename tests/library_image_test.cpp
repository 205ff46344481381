// The seven .sem files as a bare Windows loads them: the two exports under
// their plain names and nothing else, the library's own file name in its
// export directory, "SE_MODULE" leading the read-only data, imports from
// KERNEL32.dll and msvcrt.dll only, and only its own build's texts.
//
// The files are read with the host's PE reader, on the file bytes. Only the
// Windows build makes .sem DLLs; natively the test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pe_image.h"
#include "plugins.h"
#include "ring_builds.h"

namespace {

typedef sehost::PeImage PeFile;
typedef sehost::PeSection Section;

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kImageDll = 0x2000;
constexpr uint32_t kSectionExecutable = 0x20000000;

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool contains(const std::vector<unsigned char>& bytes, const std::string& text) {
  // With its terminating NUL, so that one text is not found inside a longer one.
  const std::string needle(text.c_str(), text.size() + 1);
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

class Image : public testing::TestWithParam<ring::Build> {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    GTEST_SKIP() << "the .sem DLLs are made by the Windows build";
#endif
    path = std::string(RING_PLUGIN_DIR) + "/" + GetParam().file;
  }
  std::string path;
};

std::string build_name(const testing::TestParamInfo<ring::Build>& info) {
  return "ring" + std::to_string(info.param.inputs);
}

}  // namespace

TEST_P(Image, IsA32BitDll) {
  const PeFile image(path);
  ASSERT_EQ(image.error(), "") << path;
  EXPECT_EQ(image.machine(), kMachineI386);
  EXPECT_NE(image.characteristics() & kImageDll, 0);
}

TEST_P(Image, ExportsExactlyTheTwoFunctionsUnderItsOwnName) {
  const PeFile image(path);
  ASSERT_EQ(image.error(), "") << path;
  std::string library_name;
  std::vector<std::string> names;
  std::vector<uint32_t> addresses;
  ASSERT_TRUE(image.exports(&library_name, &names, &addresses));
  EXPECT_EQ(library_name, GetParam().file);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"getModuleProperties", "makeModule"}));
  ASSERT_EQ(addresses.size(), 2u);
  for (uint32_t address : addresses) {  // code of its own, not forwarded elsewhere
    const Section* section = image.section_of(address);
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->characteristics & kSectionExecutable, 0u) << section->name;
  }
}

TEST_P(Image, ImportsFromKernel32AndMsvcrtOnly) {
  const PeFile image(path);
  ASSERT_EQ(image.error(), "") << path;
  std::vector<std::string> dlls;
  ASSERT_TRUE(image.imports(&dlls));
  EXPECT_FALSE(dlls.empty());
  for (const std::string& dll : dlls)
    EXPECT_TRUE(lower(dll) == "kernel32.dll" || lower(dll) == "msvcrt.dll") << dll;
}

TEST_P(Image, SeModuleLeadsTheReadOnlyData) {
  const PeFile image(path);
  ASSERT_EQ(image.error(), "") << path;
  const Section* rdata = image.section(".rdata");
  ASSERT_NE(rdata, nullptr);
  ASSERT_GE(rdata->raw_size, 10u);
  ASSERT_LE(uint64_t(rdata->raw_offset) + 10, image.bytes().size());
  EXPECT_EQ(std::memcmp(&image.bytes()[rdata->raw_offset], "SE_MODULE\0", 10), 0);
}

TEST_P(Image, CarriesOnlyItsOwnRowsTexts) {
  const PeFile image(path);
  ASSERT_EQ(image.error(), "") << path;
  for (const ring::Build& row : ring::kBuilds) {
    const bool own = row.inputs == GetParam().inputs;
    for (const char* text : {row.name, row.unique_id}) {
      EXPECT_EQ(contains(image.bytes(), text), own)
          << GetParam().file << (own ? " lacks " : " carries ") << "\"" << text << "\"";
    }
  }
  EXPECT_TRUE(contains(image.bytes(), GetParam().about));
}

INSTANTIATE_TEST_SUITE_P(AllSeven, Image, testing::ValuesIn(ring::kBuilds), build_name);

// The build makes the seven files of the table, named as the table names them.
TEST(Images, ThePluginFolderHoldsTheSevenFiles) {
  std::set<std::string> built, expected;
  for (const auto& entry : std::filesystem::directory_iterator(RING_PLUGIN_DIR))
    if (entry.path().extension() == ".sem") built.insert(entry.path().filename().string());
  for (const ring::Build& row : ring::kBuilds) expected.insert(row.file);
  EXPECT_EQ(built, expected);
  EXPECT_EQ(ringtest::all_input_counts().size(), expected.size());
}
