/*
 * Checks how PCI vendor and device names are found in pci.ids text files. Each test fills a
 * temporary folder and gives PciIds the paths to try. Together they cover the choice among several
 * files, the fallback when there is none, and the keeping of answers between calls.
 */
#include <gtest/gtest.h>

#include "Platform/pci_ids/pci_ids.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform::pci_ids {
namespace {

using testing::TempFolder;
using testing::WriteFile;

// Vendor lines start at the margin and device lines with one tab; two spaces part the id from the
// name.
const char kDatabase[] =
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n";

TEST(PciIdsTest, ReadsTheFirstPlaceThatHoldsADatabase) {
  TempFolder root;
  // No misc/pci.ids at all, an empty hwdata copy: the last place counts.
  WriteFile(root.path() / "usr/share/hwdata/pci.ids", "");
  WriteFile(root.path() / "usr/share/pci.ids", kDatabase);
  PciIds ids(DatabasePaths(root.path()));
  EXPECT_EQ(ids.DeviceName(0x10de, 0x2684), "AD102 [GeForce RTX 4090]");
  EXPECT_EQ(ids.VendorName(0x10de), "NVIDIA Corporation");
}

TEST(PciIdsTest, BuiltInMakersStandInOnlyForTheVendorName) {
  TempFolder root;
  PciIds ids(DatabasePaths(root.path()));
  EXPECT_EQ(ids.VendorName(0x1af4), "Red Hat, Inc.");
  EXPECT_EQ(ids.VendorName(0xabcd), std::nullopt);
  EXPECT_EQ(ids.DeviceName(0x10de, 0x2684), std::nullopt);
  // The sensor service names adapters from the database alone.
  EXPECT_EQ(ids.Names(0x1af4, 0x1050).vendor, std::nullopt);
}

TEST(PciIdsTest, KeepsEachAnswerAfterTheFirstLookUp) {
  TempFolder root;
  const auto file = root.path() / "pci.ids";
  WriteFile(file, kDatabase);
  PciIds ids({file});
  EXPECT_EQ(ids.DeviceName(0x10de, 0x2684), "AD102 [GeForce RTX 4090]");
  EXPECT_EQ(ids.DeviceName(0x10de, 0x2786), std::nullopt);
  // Both earlier answers are kept, the missing name as well as the found one, so neither the
  // renamed nor the added device shows.
  WriteFile(file, "10de  NVIDIA Corporation\n\t2684  Renamed\n\t2786  AD104 [GeForce RTX 4070]\n");
  EXPECT_EQ(ids.DeviceName(0x10de, 0x2684), "AD102 [GeForce RTX 4090]");
  EXPECT_EQ(ids.DeviceName(0x10de, 0x2786), std::nullopt);
}

}  // namespace
}  // namespace brenmoor::platform::pci_ids
