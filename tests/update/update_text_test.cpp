/*
 * Pins down the small parts an update run relies on: version order, text helpers, feed URLs,
 * registry records and event listeners. The version and URL tests run tables of cases through free
 * functions. The registry tests write with one helper and read back with another over an in-memory
 * store that is new for each test. The listener tests call Publish on a bare manager, from the
 * test's own thread and from a second one, to fix ids, order, suppression and the wait in
 * Unsubscribe.
 */
#include <gtest/gtest.h>

#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_registry.h"
#include "Platform/registry/fake_registry.h"

namespace {

using namespace Brenmoor;

// An update is planned only when the candidate compares greater. The numbers decide first, then
// the build after the plus sign, and the plain text of the core breaks what is still a tie.
TEST(UpdateVersions, ComparesNumbersThenBuildThenCoreText) {
  struct Case {
    const char* candidate;
    const char* installed;
    bool planned;
  };
  // With equal numbers and builds the text decides: "1.2.3-beta" beats "1.2.3" because it is
  // longer, unlike in semantic versioning, and "01.2.3" loses because '0' sorts before '1'.
  // "0.0.0" beats an empty version the same way, its numbers being no higher.
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},    {"1.2.3+5", "1.2.3+4", true},   {"1.2.3+1", "1.2.3", true},
      {"1.2.3", "1.2.3+0", false},  {"1.2.3.1", "1.2.3", true},     {"1.2.3", "1.2.3.0", false},
      {"1.2.3-beta", "1.2.3", true}, {"1.2.3", "1.2.3-beta", false}, {"01.2.3", "1.2.3", false},
      {"0.0.0", "", true},          {"", "", false},                {"-1.0.0", "", false},
      {"abc", "", true},            {"2.x.1", "2.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(ParseVersion(c.candidate), ParseVersion(c.installed)) > 0, c.planned)
        << c.candidate << " over " << c.installed;
  }
  // A part that is no number does not end the parse; the parts after it still count.
  EXPECT_EQ(ParseVersion("2.x.1").patch, 1);
  // Too large for a 32-bit int, whose limit is 2147483647: the part reads as 0 and is neither
  // wrapped nor clamped.
  EXPECT_EQ(ParseVersion("3000000000.1.2").major, 0);
}

TEST(UpdateText, SharedHelpers) {
  // The length is given because the text starts with a zero byte, at which a string built from the
  // pointer alone would end.
  EXPECT_EQ(ToHex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(ComponentNameToString(0), "UNKNOWN");
  EXPECT_EQ(ComponentNameToString(8), "UNKNOWN");
  EXPECT_EQ(ComponentNameToString(7), "Updater");
  brenmoor::update::Component component;
  component.set_name(brenmoor::update::LHM);
  EXPECT_EQ(ComponentLabel(component), "LHM");
  component.set_id("sensors");
  // An id, once set, takes precedence over the component's name.
  EXPECT_EQ(ComponentLabel(component), "sensors");
  EXPECT_EQ(AppendComponentLabel("Downloading...", "Service"), "Downloading... (Service)");
  EXPECT_EQ(AppendComponentLabel("Downloading...", ""), "Downloading...");
  EXPECT_TRUE(StartsWithIgnoreCase("HTTPS://x", "https://"));
  EXPECT_FALSE(StartsWithIgnoreCase("http", "http://"));
  EXPECT_FALSE(StartsWithIgnoreCase("http://", nullptr));
  // Only ASCII letters are lowered; the two bytes of the accented capital stay as they are.
  EXPECT_EQ(ToLowerAscii("AbC\xc3\x89"), "abc\xc3\x89");
  // Six two-byte letters, a space and one four-byte character: 6 + 1 + 2 = 9 UTF-16 units.
  const std::string greek = "\xce\x95\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1 \xf0\x9f\x98\x80";
  EXPECT_EQ(Utf8ToWide(greek).size(), 9u);  // a surrogate pair for the emoji
  EXPECT_EQ(WideToUtf8(Utf8ToWide(greek)), greek);
  // The stray byte becomes U+FFFD, which is ef bf bd in UTF-8. The literal is split because "b" is
  // a hex digit and would be read as part of the escape.
  EXPECT_EQ(WideToUtf8(Utf8ToWide("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_TRUE(Utf8ToWide("").empty());
}

TEST(UpdateText, JoinsFeedUrlsWithOneSeparator) {
  struct Case {
    const char* root;
    const char* reference;
    const char* joined;
  };
  // One slash results whether both sides, one side or neither brings it. An absolute reference
  // replaces the root, and a root that is no URL leaves the reference untouched.
  const Case cases[] = {
      {"https://feed.example/x/", "/manifest.pb", "https://feed.example/x/manifest.pb"},
      {"https://feed.example/x", "manifest.pb", "https://feed.example/x/manifest.pb"},
      {"https://feed.example/x/", "manifest.pb", "https://feed.example/x/manifest.pb"},
      {"https://feed.example/x", "http://other/p.zip", "http://other/p.zip"},
      {"/srv/feed", "manifest.pb", "manifest.pb"},
      {"", "a.zip", "a.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinFeedUrl(c.root, c.reference), c.joined) << c.root;
}

class UpdateRegistryTest : public ::testing::Test {
 protected:
  brenmoor::platform::Registry registry_{std::make_shared<brenmoor::platform::FakeRegistryStore>()};
};

TEST_F(UpdateRegistryTest, MissingKeysReadAsEmpty) {
  InstalledVersions versions;
  // Set beforehand to show that a read clears what the caller passed in.
  versions.updatedAt = "stale";
  ASSERT_TRUE(ReadInstalledVersions(registry_, versions));
  EXPECT_TRUE(versions.versions.empty());
  EXPECT_TRUE(versions.updatedAt.empty());
  EXPECT_TRUE(WriteInstalledVersions(registry_, {}));
  // Neither the read nor the write of an empty set may create the key.
  EXPECT_FALSE(registry_.OpenKey(brenmoor::platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor"));
}

TEST_F(UpdateRegistryTest, WritesAndReadsVersionsAndSkipsUnnamedComponents) {
  // A single write for an unnamed component fails, whereas the write of several below skips such
  // an entry and still succeeds.
  EXPECT_FALSE(WriteInstalledVersion(registry_, static_cast<brenmoor::update::ComponentName>(0), "1.0.0"));
  EXPECT_TRUE(WriteInstalledVersions(registry_, {{brenmoor::update::UI, "1.4.2+17"},
                                                 {brenmoor::update::SERVICE, ""},
                                                 {static_cast<brenmoor::update::ComponentName>(8), "9.9.9"}}));
  auto key = registry_.OpenKey(brenmoor::platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor\\Components");
  ASSERT_TRUE(key);
  key->WriteValue("LHM", std::string(512, 'x'));  // longer than the value's buffer
  InstalledVersions versions;
  ASSERT_TRUE(ReadInstalledVersions(registry_, versions));
  // UI and SERVICE; the overlong LHM value is dropped without failing the read. The size is
  // checked first because operator[] below would insert a missing entry.
  EXPECT_EQ(versions.versions.size(), 2u);
  EXPECT_EQ(versions.versions[brenmoor::update::UI], "1.4.2+17");
  EXPECT_EQ(versions.versions[brenmoor::update::SERVICE], "");
  // The three are UI, SERVICE and the overlong LHM value written directly; the unnamed component
  // left nothing.
  EXPECT_EQ(key->ValueNames().size(), 3u);
}

// The time ends in 999.6 ms. Rounding would carry it to 1000 ms and so into the next day; cutting
// it off keeps 999.
TEST_F(UpdateRegistryTest, UpdatedAtTruncatesMilliseconds) {
  using namespace std::chrono;
  // 2026-03-07T23:59:59.9996Z
  const system_clock::time_point time = sys_days{year{2026} / 3 / 7} + hours(23) + minutes(59) + seconds(59) +
                                        microseconds(999600);
  ASSERT_TRUE(WriteUpdatedAtNow(registry_, time));
  InstalledVersions versions;
  ASSERT_TRUE(ReadInstalledVersions(registry_, versions));
  EXPECT_EQ(versions.updatedAt, "2026-03-07T23:59:59.999Z");
  EXPECT_EQ(FormatUpdatedAt(sys_days{year{2026} / 3 / 7} + hours(9) + minutes(5) + seconds(2) + milliseconds(47)),
            "2026-03-07T09:05:02.047Z");
}

TEST(UpdateManagerListeners, IdsOrderAndSuppression) {
  UpdateManager manager(UpdateManagerOptions{.registry = brenmoor::platform::Registry(
                                                 std::make_shared<brenmoor::platform::FakeRegistryStore>())});
  std::vector<int> calls;
  EXPECT_EQ(manager.Subscribe([&](const UpdateEvent&) { calls.push_back(1); }), 1u);
  EXPECT_EQ(manager.Subscribe([&](const UpdateEvent&) { throw std::runtime_error("listener broke"); }), 2u);
  EXPECT_EQ(manager.Subscribe([&](const UpdateEvent&) { calls.push_back(3); }), 3u);
  manager.Publish(UpdateEvent{});
  // The throwing listener is contained: the one after it still runs.
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  manager.Unsubscribe(1);
  // Removing an id a second time does nothing.
  manager.Unsubscribe(1);
  // Ids are not reused, so an old id cannot remove a later listener.
  EXPECT_EQ(manager.Subscribe([](const UpdateEvent&) {}), 4u);
  manager.SuppressEvents();
  manager.Publish(UpdateEvent{});
  // Still the two calls from the first Publish; listener 3 is subscribed and would have added
  // another.
  EXPECT_EQ(calls.size(), 2u);
  // An apply run that clears its own stop-step flag does not undo a shut-down.
  manager.eventsSuppressed = false;
  manager.Publish(UpdateEvent{});
  EXPECT_EQ(calls.size(), 2u);
}

TEST(UpdateManagerListeners, UnsubscribeWaitsForCallsUnderWay) {
  UpdateManager manager(UpdateManagerOptions{.registry = brenmoor::platform::Registry(
                                                 std::make_shared<brenmoor::platform::FakeRegistryStore>())});
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  const auto id = manager.Subscribe([&](const UpdateEvent&) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // Publish runs the listener on the calling thread, and this listener blocks until released, so
  // it needs a thread of its own.
  std::thread publisher([&] { manager.Publish(UpdateEvent{}); });
  while (!entered) std::this_thread::yield();
  // The test's thread is about to block in Unsubscribe, so another one has to release the
  // listener. The delay gives Unsubscribe time to start waiting first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  manager.Unsubscribe(id);
  // Must come before the joins: after them the flag would be set even if Unsubscribe had not
  // waited.
  EXPECT_TRUE(finished);
  publisher.join();
  releaser.join();
  // A listener may unsubscribe itself without waiting for its own call.
  std::uint64_t self = 0;
  // The id is captured by reference because it is known only once Subscribe has returned. The
  // Publish below proves the point by returning at all.
  self = manager.Subscribe([&](const UpdateEvent&) { manager.Unsubscribe(self); });
  manager.Publish(UpdateEvent{});
}

}  // namespace
