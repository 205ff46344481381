/*
 * Two smoke tests of the three-input ring library. The first takes one instance through create,
 * open, one 16-sample block, a status change and close. The second checks that a file name given
 * without a folder is looked up in the current folder.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "failed_checks.h"
#include "plugins.h"
#include "stand_in_host.h"

using namespace sehost;

TEST(Smoke, Ring3LoadsOpensProcessesCloses) {
  std::string error;
  auto library = ModuleLibrary::load(ringtest::plugin_path(3), &error);
  ASSERT_TRUE(library) << error;
  ModuleTexts texts = read_module_texts(library->getModuleProperties());
  EXPECT_EQ(texts.name, "KVD Ring 03");
  StandInHost host(*library);
  host.setStackMisalignment(4);
  ASSERT_TRUE(host.create());
  host.setBlockSize(16);
  host.open();
  // The three inputs are pins 0 to 2, and the output is pin 3.
  ASSERT_EQ(host.pins().size(), 4u);
  for (int i = 0; i < 16; ++i) {
    host.buffer(0)[i] = 0.5f;
    host.buffer(1)[i] = 0.25f;
    host.buffer(2)[i] = 2.0f;
  }
  host.runBlock(16);
  // The expected 0.25 equals 0.5 × 0.25 × 2.0, the product of the three inputs.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(host.buffer(3)[i], 0.25f);
  host.deliverStatusChange(0, ST_RUNNING, host.sampleClock());
  auto announced = host.pinStatusAnnouncements();
  ASSERT_EQ(announced.size(), 1u);
  // A change on input pin 0 is announced on the output pin, 3.
  EXPECT_EQ(announced[0].pin, 3);
  EXPECT_EQ(announced[0].state, ST_RUNNING);
  EXPECT_EQ(host.close(), 1);
}

// A library named without its folder is the file of that name in the
// current folder, as users name it when they run semhost beside it.
TEST(Smoke, ALibraryNamedWithoutItsFolderIsTheOneHere) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(ringtest::plugin_path(3)).parent_path());
  std::string error;
  auto library = ModuleLibrary::load("kvd_ring3.sem", &error);
  // The folder is restored before the assertion, because an assertion that fails returns at once
  // and would leave later tests running in the plugin folder.
  fs::current_path(before);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(read_module_texts(library->getModuleProperties()).name, "KVD Ring 03");
}
