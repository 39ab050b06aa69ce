// Behaviour every registry store must show: run once over the in-memory fake
// and once over the files on disk.

#include "Platform/registry/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Platform/registry/fake_registry.h"
#include "Platform/registry/registry_store.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

struct StoreKind {
  // Becomes the last part of the test's name, so it may hold only characters that GoogleTest
  // allows there.
  const char* name;
  bool on_disk;
};

// GoogleTest builds a new fixture object for each test and each store kind, so every run starts
// with an empty folder and an empty fake, and tests cannot see each other's keys.
class RegistryTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // A registry over the same trees as every other one this test makes, so
  // that on disk a second registry reads what the first one wrote.
  Registry Make() {
    if (GetParam().on_disk) return Registry::InFolder(folder_.path() / "registry");
    return Registry(fake_);
  }

  testing::TempFolder folder_;
  // In memory the trees live in the store object itself, so Make() hands out this one each time. A
  // new fake per call would start empty and hide what another registry wrote.
  std::shared_ptr<FakeRegistryStore> fake_ = std::make_shared<FakeRegistryStore>();
};

TEST_P(RegistryTest, CreatesNestedKeysAndOpensThemInAnyLetterCase) {
  Registry registry = Make();
  RegistryStatus why = RegistryStatus::Ok;
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor", &why).has_value());
  EXPECT_EQ(why, RegistryStatus::NotFound);

  auto created = registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor\\Settings", &why);
  ASSERT_TRUE(created.has_value());
  // The variable still holds NotFound from the failed open, so this shows that success sets the
  // status as well.
  EXPECT_EQ(why, RegistryStatus::Ok);
  EXPECT_EQ(created->path(), "SOFTWARE\\Brenmoor\\Settings");

  // One separator at the beginning and one at the end are ignored, as is the letter case. Empty
  // parts in the middle are not accepted, as RejectsInvalidPaths shows.
  auto opened = Make().OpenKey(RegistryRoot::LocalMachine, "\\software\\BRENMOOR\\settings\\");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Make().OpenKey(RegistryRoot::LocalMachine, "software")->SubkeyNames(),
            std::vector<std::string>{"Brenmoor"})
      << "a key keeps the case it was created with";
  EXPECT_TRUE(Make().OpenKey(RegistryRoot::LocalMachine, "").has_value()) << "the root always exists";
}

TEST_P(RegistryTest, TypedValuesRoundTripWithEveryByte) {
  std::string every_byte;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. The first byte added is zero, so a store that treats text as zero-terminated would lose
  // everything.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  RegistryBinary every_binary(every_byte.begin(), every_byte.end());
  struct Case {
    const char* name;
    RegistryValue value;
  };
  // Each value spells out its type, because the type is part of what must come back: empty text,
  // empty binary and an empty list are three different values.
  const Case cases[] = {
      {"", std::string("the default value")},
      {"Text", std::string("\"quoted\" 100% \\ back\nslash")},
      {"Every byte", every_byte},
      {"Empty text", std::string()},
      {"Dword", std::uint32_t{0xFFFFFFFF}},
      {"Small dword", std::uint32_t{0}},
      {"Qword", std::uint64_t{0xFFFFFFFFFFFFFFFF}},
      {"Binary", every_binary},
      {"Empty binary", RegistryBinary{}},
      {"Multi", RegistryMultiString{"one", "", "two words", "tab\there"}},
      {"Empty multi", RegistryMultiString{}},
      {"Name with \"quotes\" and\nline break", std::string("odd name")},
  };
  auto key = Make().CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Values");
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) ASSERT_EQ(key->WriteValue(c.name, c.value), RegistryStatus::Ok) << c.name;

  // Read through a second registry, so that on disk the values come out of the file and not from
  // the tree the writer holds.
  auto reread = Make().OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Values");
  ASSERT_TRUE(reread.has_value());
  for (const auto& c : cases) EXPECT_EQ(reread->ReadValue(c.name), c.value) << c.name;
  // Twelve names are expected, the empty one included. A smaller number would mean that two names
  // were merged or one was lost.
  EXPECT_EQ(reread->ValueNames().size(), std::size(cases));
}

TEST_P(RegistryTest, TypedReadsGiveNothingForMissingValuesAndOtherTypes) {
  auto key = Make().CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Typed");
  ASSERT_TRUE(key.has_value());
  key->WriteValue("Start", std::uint32_t{2});
  key->WriteValue("Name", std::string("x"));
  // Written as "Start" and asked for as "start": value names ignore letter case just as key names
  // do.
  EXPECT_EQ(key->ReadDword("start"), 2u);
  EXPECT_EQ(key->ReadString("Name"), "x");
  EXPECT_FALSE(key->ReadString("Start").has_value());
  // Another type gives nothing, even where a conversion would be possible: the 32-bit 2 is not
  // widened to 64 bits.
  EXPECT_FALSE(key->ReadQword("Start").has_value());
  EXPECT_FALSE(key->ReadDword("Name").has_value());
  EXPECT_FALSE(key->ReadMultiString("Name").has_value());
  EXPECT_FALSE(key->ReadBinary("Missing").has_value());

  // A rewrite may change the type; the name keeps its first spelling.
  key->WriteValue("START", std::uint64_t{5});
  EXPECT_EQ(key->ReadQword("Start"), 5u);
  // Names come sorted and not in the order of writing, since "Start" was written first. There are
  // two of them because "START" replaced a value instead of adding one.
  EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"Name", "Start"}));
}

TEST_P(RegistryTest, ValuesReadTogetherComeInTheOrderAskedWithGapsForMissingOnes) {
  auto key = Make().CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Together");
  ASSERT_TRUE(key.has_value());
  key->WriteValue("Size", std::uint32_t{7});
  key->WriteValue("Name", std::string("x"));
  // The answer has one place for each name asked, so a repeated name is answered twice: "name" and
  // "Name" both give "x", and "Missing" leaves a gap at the second place.
  const std::string_view names[] = {"name", "Missing", "SIZE", "Name"};
  const std::vector<std::optional<RegistryValue>> expected = {std::string("x"), std::nullopt, std::uint32_t{7},
                                                              std::string("x")};
  EXPECT_EQ(Make().OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Together")->ReadValues(names), expected);

  // Deleted through another registry, while `key` remains as a handle to a path that no longer
  // exists.
  ASSERT_EQ(Make().DeleteKey(RegistryRoot::LocalMachine, "SOFTWARE\\Together"), RegistryStatus::Ok);
  // The expected vector holds four empty optionals, one for each name, so callers can still match
  // answers to names by position.
  EXPECT_EQ(key->ReadValues(names), std::vector<std::optional<RegistryValue>>(std::size(names)))
      << "a key deleted meanwhile has no values";
  EXPECT_TRUE(key->ReadValues({}).empty());
}

TEST_P(RegistryTest, EnumeratesDirectSubkeysAndValues) {
  Registry registry = Make();
  // The second path also creates "A-app" on the way to "Deeper". The listing must show "A-app" but
  // not "Deeper", which is not a direct subkey.
  for (const char* path : {"Uninstall\\b-app", "Uninstall\\A-app\\Deeper", "Uninstall\\c-app"}) {
    ASSERT_TRUE(registry.CreateKey(RegistryRoot::LocalMachine, path).has_value()) << path;
  }
  auto uninstall = registry.OpenKey(RegistryRoot::LocalMachine, "Uninstall");
  ASSERT_TRUE(uninstall.has_value());
  // The keys were created starting with "b-app", so this order comes from sorting.
  EXPECT_EQ(uninstall->SubkeyNames(), (std::vector<std::string>{"A-app", "b-app", "c-app"}));
  EXPECT_TRUE(uninstall->ValueNames().empty());
  auto app = uninstall->OpenSubkey("b-app");
  ASSERT_TRUE(app.has_value());
  app->WriteValue("DisplayVersion", std::string("1.0"));
  app->WriteValue("DisplayName", std::string("B"));
  EXPECT_EQ(app->ValueNames(), (std::vector<std::string>{"DisplayName", "DisplayVersion"}));
}

TEST_P(RegistryTest, DeletesValuesAndWholeKeys) {
  Registry registry = Make();
  auto service = registry.CreateKey(RegistryRoot::LocalMachine, "Services\\Old\\Parameters");
  ASSERT_TRUE(service.has_value());
  service->WriteValue("Value", std::string("x"));
  EXPECT_EQ(service->DeleteValue("value"), RegistryStatus::Ok);
  // The same call again finds nothing, so a caller can tell a removed value from one that was not
  // there.
  EXPECT_EQ(service->DeleteValue("value"), RegistryStatus::NotFound);
  EXPECT_FALSE(service->ReadValue("Value").has_value());

  // Deleting "Old" takes "Parameters" below it along, while the parent "Services" stays.
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, "services\\old"), RegistryStatus::Ok);
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, "Services\\Old\\Parameters").has_value());
  EXPECT_TRUE(registry.OpenKey(RegistryRoot::LocalMachine, "Services").has_value());
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, "Services\\Old"), RegistryStatus::NotFound);

  // A handle to a deleted key answers NotFound and does not bring it back.
  EXPECT_EQ(service->WriteValue("Value", std::string("y")), RegistryStatus::NotFound);
  RegistryStatus why = RegistryStatus::Ok;
  // Creating a key normally adds the missing keys above it, but through a handle to a deleted key
  // this would bring "Old" back, so it has to fail.
  EXPECT_FALSE(service->CreateSubkey("Child", &why).has_value());
  EXPECT_EQ(why, RegistryStatus::NotFound);
  EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, "Services\\Old").has_value());
}

TEST_P(RegistryTest, RejectsInvalidPaths) {
  Registry registry = Make();
  // After the C++ escapes these paths hold two and three backslashes in a row, which means empty
  // key names in the middle.
  for (const char* path : {"SOFTWARE\\\\Brenmoor", "a\\\\\\b"}) {
    RegistryStatus why = RegistryStatus::Ok;
    EXPECT_FALSE(registry.CreateKey(RegistryRoot::LocalMachine, path, &why).has_value()) << path;
    EXPECT_EQ(why, RegistryStatus::InvalidPath) << path;
    EXPECT_FALSE(registry.OpenKey(RegistryRoot::LocalMachine, path, &why).has_value()) << path;
    EXPECT_EQ(why, RegistryStatus::InvalidPath) << path;
  }
  // The empty path is the root, which can be opened but not deleted. A lone backslash names the
  // root too and is refused in the same way.
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, ""), RegistryStatus::InvalidPath);
  EXPECT_EQ(registry.DeleteKey(RegistryRoot::LocalMachine, "\\"), RegistryStatus::InvalidPath);
}

TEST_P(RegistryTest, RootsAreSeparateTrees) {
  Registry registry = Make();
  const RegistryRoot roots[] = {RegistryRoot::LocalMachine, RegistryRoot::LocalMachine32,
                                RegistryRoot::CurrentUser};
  std::uint32_t n = 0;
  // The roots receive 0, 1 and 2 under the same path and value name. If two of them shared a tree,
  // the later write would replace the earlier one, and LocalMachine could for example read 1
  // instead of 0.
  for (auto root : roots) registry.CreateKey(root, "SOFTWARE\\Same")->WriteValue("Root", n++);
  // Counting starts again so that the reading loop expects the same number for each root.
  n = 0;
  for (auto root : roots) EXPECT_EQ(Make().OpenKey(root, "software\\same")->ReadDword("Root"), n++);
}

// Runs each TEST_P above once per store. The last argument replaces the default numbering, so a
// failing test's name ends in "InMemory" or "OnDisk".
INSTANTIATE_TEST_SUITE_P(Stores, RegistryTest,
                         ::testing::Values(StoreKind{"InMemory", false}, StoreKind{"OnDisk", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenmoor::platform
