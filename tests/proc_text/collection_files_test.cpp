/*
 * Checks that readers within one collection share a single read of each file. A CollectionScope
 * makes a CollectionFiles current for its thread, ReadCollected answers from it, and without one
 * goes to the file. The tests change files under an open scope to expose a second read, and count
 * the real reads with a ReadCounter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/proc_text/collection_files.h"
#include "tests/support/read_counter.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform::proc_text {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::ReadCounter;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

class CollectionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(stat_, "cpu  1 2 3 4\n"); }

  TempFolder tree_;
  const fs::path stat_ = tree_.path() / "proc/stat";
  ReadCounter reads_;
};

TEST_F(CollectionFilesTest, OneCollectionReadsEachFileOnceAndHandsEveryReaderTheSameText) {
  {
    CollectionScope scope(std::make_shared<CollectionFiles>());
    EXPECT_EQ(ReadCollected(stat_), "cpu  1 2 3 4\n");
    WriteFile(stat_, "cpu  5 6 7 8\n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadCollected(stat_), "cpu  1 2 3 4\n");
    // A file missing at its first read stays missing for the collection.
    EXPECT_EQ(ReadCollected(tree_.path() / "proc/meminfo"), std::nullopt);
    WriteFile(tree_.path() / "proc/meminfo", "MemTotal: 1 kB\n");
    EXPECT_EQ(ReadCollected(tree_.path() / "proc/meminfo"), std::nullopt);
  }
  // Six reads were answered from one, and a failed look at a file counts as its one read too.
  EXPECT_EQ(reads_.Count(stat_), 1);
  EXPECT_EQ(reads_.Count(tree_.path() / "proc/meminfo"), 1);

  // The next collection reads afresh.
  CollectionScope next(std::make_shared<CollectionFiles>());
  EXPECT_EQ(ReadCollected(stat_), "cpu  5 6 7 8\n");
  EXPECT_EQ(reads_.Count(stat_), 2);
}

TEST_F(CollectionFilesTest, OutsideAScopeAndOnOtherThreadsEveryReadGoesToTheFile) {
  EXPECT_EQ(CurrentCollection(), 0u);
  ReadCollected(stat_);
  ReadCollected(stat_);
  EXPECT_EQ(reads_.Count(stat_), 2);

  auto files = std::make_shared<CollectionFiles>();
  CollectionScope scope(files);
  EXPECT_EQ(CurrentCollection(), files->id());
  ReadCollected(stat_);
  // Starts at 1 so that the 0 expected below can only have come from the thread.
  std::uint64_t seen_elsewhere = 1;
  std::thread([&] {
    seen_elsewhere = CurrentCollection();
    ReadCollected(stat_);
  }).join();
  EXPECT_EQ(seen_elsewhere, 0u);
  // Two reads before the scope, one for the scope and one on the thread make 4.
  EXPECT_EQ(reads_.Count(stat_), 4);  // the scope's one read and the other thread's
}

TEST_F(CollectionFilesTest, AnInnerScopeEndsBackInTheOuterOne) {
  auto outer = std::make_shared<CollectionFiles>();
  CollectionScope outer_scope(outer);
  ReadCollected(stat_);
  {
    // A record built with no collection of its own reads the files.
    CollectionScope none(nullptr);
    // A null scope hides the outer collection instead of falling through to it.
    EXPECT_EQ(CurrentCollection(), 0u);
    ReadCollected(stat_);
    auto inner = std::make_shared<CollectionFiles>();
    CollectionScope inner_scope(inner);
    EXPECT_NE(inner->id(), outer->id());
    EXPECT_EQ(CurrentCollection(), inner->id());
  }
  // Scopes end in reverse order, the inner one and then the null one, and each puts back what was
  // current before it.
  EXPECT_EQ(CurrentCollection(), outer->id());
  ReadCollected(stat_);
  // The first read in the outer scope and the one under the null scope; the last is answered from
  // the outer collection.
  EXPECT_EQ(reads_.Count(stat_), 2);
}

}  // namespace
}  // namespace brenmoor::platform::proc_text
