// The update feed's "manifest.pb": written by publishers, parsed here as a
// whole with ParseFromArray.

#include <gtest/gtest.h>

#include <string>

#include "update_manifest.pb.h"

namespace {

using brenmoor::update::Component;
using brenmoor::update::ComponentName;
using brenmoor::update::Manifest;

// The SHA-256 digest is 32 raw bytes; these include a zero byte and bytes
// that are not UTF-8, which a bytes field must carry unchanged.
std::string RawDigest() {
  std::string digest;
  // Since 37 is odd, the 32 values all differ modulo 256: 0xF0, 0x15, 0x3A and so on. A byte
  // dropped or swapped on the way therefore shows up in the comparison.
  for (int i = 0; i < 32; ++i) digest += static_cast<char>((i * 37 + 0xF0) & 0xFF);
  return digest;
}

Manifest FeedManifest() {
  Manifest manifest;
  manifest.set_channel("Stable");
  manifest.set_timestamp_unix(5000000000);  // beyond 32 bits

  Component* updater = manifest.add_components();
  updater->set_name(brenmoor::update::UPDATER);
  updater->set_version("1.2.3+7");
  updater->set_package_url("packages/BrenmoorUpdater.exe");
  updater->set_sha256(RawDigest());
  updater->set_size(0);
  updater->set_id("updater");
  auto* install = updater->mutable_install();
  install->set_target("BrenmoorUpdater.exe");
  install->set_type("replace");
  install->add_stop_services("BrenmoorService");
  install->add_stop_services("BrenmoorLHMService");
  install->add_start_services("BrenmoorLHMService");

  // This entry leaves sha256, id and install unset so the round trip also covers what a reader
  // sees for absent fields. Its size does not fit in 32 bits.
  Component* ui = manifest.add_components();
  ui->set_name(brenmoor::update::UI);
  ui->set_version("2");
  ui->set_package_url("ui.zip");
  ui->set_size(123456789012);
  return manifest;
}

// The manifest is returned even when parsing fails, and may then be partly filled, so callers
// check ok before reading it. ok must not be null, as it is written on every call.
Manifest Parse(const std::string& bytes, bool* ok) {
  Manifest manifest;
  *ok = manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return manifest;
}

TEST(UpdateManifest, SerializedManifestParsesBackWithEveryField) {
  bool ok = false;
  const Manifest manifest = Parse(FeedManifest().SerializeAsString(), &ok);
  ASSERT_TRUE(ok);

  EXPECT_EQ(manifest.channel(), "Stable");
  EXPECT_EQ(manifest.timestamp_unix(), 5000000000);
  // Fatal on a mismatch, because the indexed reads below need both entries to exist.
  ASSERT_EQ(manifest.components_size(), 2);

  const Component& updater = manifest.components(0);  // the feed's order is kept
  EXPECT_EQ(updater.name(), brenmoor::update::UPDATER);
  EXPECT_EQ(updater.version(), "1.2.3+7");
  EXPECT_EQ(updater.package_url(), "packages/BrenmoorUpdater.exe");
  EXPECT_EQ(updater.sha256(), RawDigest());
  EXPECT_EQ(updater.sha256().size(), 32u);
  EXPECT_EQ(updater.size(), 0u);
  EXPECT_EQ(updater.id(), "updater");
  ASSERT_TRUE(updater.has_install());
  EXPECT_EQ(updater.install().target(), "BrenmoorUpdater.exe");
  EXPECT_EQ(updater.install().type(), "replace");
  ASSERT_EQ(updater.install().stop_services_size(), 2);
  EXPECT_EQ(updater.install().stop_services(0), "BrenmoorService");
  EXPECT_EQ(updater.install().stop_services(1), "BrenmoorLHMService");
  ASSERT_EQ(updater.install().start_services_size(), 1);
  EXPECT_FALSE(updater.install().reload_ui());

  // Without install the entry reads as an InstallSpec at its defaults.
  const Component& ui = manifest.components(1);
  EXPECT_EQ(ui.name(), brenmoor::update::UI);
  EXPECT_EQ(ui.version(), "2");
  EXPECT_EQ(ui.size(), 123456789012u);
  EXPECT_TRUE(ui.sha256().empty());
  EXPECT_TRUE(ui.id().empty());
  EXPECT_FALSE(ui.has_install());
  EXPECT_TRUE(ui.install().target().empty());
  EXPECT_TRUE(ui.install().type().empty());
  EXPECT_EQ(ui.install().stop_services_size(), 0);
}

TEST(UpdateManifest, FieldsUnknownToThisServiceAreKeptAndIgnored) {
  // A newer feed adds field 9 to the manifest and field 20 to an entry.
  Manifest newer = FeedManifest();
  Component* entry = newer.mutable_components(1);
  // Goes through the unknown field set because the generated class has no setter for field 20;
  // serializing then writes it inside the entry.
  entry->GetReflection()->MutableUnknownFields(entry)->AddVarint(20, 1);
  // 0x4A is 9 << 3 | 2, field 9 as length-delimited, followed by length 3 and "new". Appending
  // works because a serialized message is just a run of fields.
  const std::string bytes = newer.SerializeAsString() + std::string("\x4A\x03new", 5);

  bool ok = false;
  const Manifest manifest = Parse(bytes, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(manifest.channel(), "Stable");
  ASSERT_EQ(manifest.components_size(), 2);
  EXPECT_EQ(manifest.components(1).name(), brenmoor::update::UI);
  // The count covers one message level only: field 9 here, while field 20 is counted on its entry
  // below.
  EXPECT_EQ(manifest.GetReflection()->GetUnknownFields(manifest).field_count(), 1);
  const Component& ui = manifest.components(1);
  EXPECT_EQ(ui.GetReflection()->GetUnknownFields(ui).field_count(), 1);
  // Unknown fields are written after the known ones, so the bytes match only because field 9 was
  // appended at the end.
  EXPECT_EQ(manifest.SerializeAsString(), bytes);
}

TEST(UpdateManifest, BrokenManifestDoesNotParse) {
  const std::string bytes = FeedManifest().SerializeAsString();
  // Starts true so that the false below has to come from Parse.
  bool ok = true;
  // Each top-level field here takes more than three bytes, so the cut lands inside the last one. A
  // cut between two fields would still parse, as a shorter manifest.
  Parse(bytes.substr(0, bytes.size() - 3), &ok);
  EXPECT_FALSE(ok);
  // The first byte, 'n', is 0x6E, which gives wire type 6, and protobuf defines no such type.
  Parse("not a manifest", &ok);
  EXPECT_FALSE(ok);
}

TEST(UpdateManifest, UnspecifiedNameIsTheDefault) {
  const Component entry;
  EXPECT_EQ(entry.name(), brenmoor::update::COMPONENT_NAME_UNSPECIFIED);
  // Component numbers a newer feed may add still parse, as an open enum.
  Component newer;
  // 0x08 is field 1 as a varint, and 0x09 is its value, 9.
  ASSERT_TRUE(newer.ParseFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(static_cast<int>(newer.name()), 9);
  // The number stays in name() although no enumerator matches, so code that switches on the name
  // needs a path for values it does not know.
  EXPECT_FALSE(brenmoor::update::ComponentName_IsValid(newer.name()));
}

}  // namespace
