#include "Platform/library_loader/library_loader.h"

#include <archive.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

bool IsLoaded(const char* file_name) {
  void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(LibraryLoaderTest, FindsTheFunctionsOfASystemLibrary) {
  LibraryLoader library(BRENMOOR_LIBARCHIVE_FILE);
  const auto version = FindFunction<const char* (*)()>(library, "archive_version_string");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).rfind("libarchive ", 0), 0u) << version();
  EXPECT_STREQ(library.OpenError(), "");
}

// Only a file named by its full path that no other account can replace is
// opened: a bare name would be searched for, and a file others may write
// could be anything by the time it is loaded.
TEST(LibraryLoaderTest, AMissingRefusedOrIncompleteLibraryFindsNothing) {
  testing::TempFolder folder;
  const std::filesystem::path open_copy = folder.path() / "libarchive.so.13";
  std::filesystem::copy_file(BRENMOOR_LIBARCHIVE_FILE, open_copy);
  std::filesystem::permissions(open_copy, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                              ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);

  struct Case {
    std::string library;
    const char* symbol;
    bool library_opens;
  };
  const Case cases[] = {
      {"/usr/lib/libbrenmoor-no-such-library.so.1", "archive_version_string", false},
      {"libarchive.so.13", "archive_version_string", false},
      {open_copy.string(), "archive_version_string", false},
      {BRENMOOR_LIBARCHIVE_FILE, "brenmoor_no_such_function", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + " " + c.symbol);
    LibraryLoader library(c.library.c_str());
    EXPECT_EQ(library.Find(c.symbol), nullptr);
    const std::string error = library.OpenError();
    if (c.library_opens) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.library + " cannot be loaded: ", 0), 0u) << error;
    }
  }
}

// The program does not link libarchive: it is loaded by the first call of
// one of its functions, which then works as libarchive's own. Run in a fresh
// run of the test program, where no other test loaded it.
TEST(LibraryLoaderTest, LibarchiveLoadsOnItsFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (IsLoaded("libarchive.so.13")) std::_Exit(1);
        struct archive* reader = archive_read_new();
        if (reader == nullptr || !IsLoaded("libarchive.so.13")) std::_Exit(2);
        if (archive_read_support_format_all(reader) != ARCHIVE_OK) std::_Exit(3);
        archive_read_free(reader);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenmoor::platform
