// A stand-in SMART library with three fixed disks, loaded by the tests the
// way the service loads the real one.
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Disk {
  const char16_t* model;
  const char16_t* serial;
  const char16_t* firmware;
  const char16_t* letters;
  const char16_t* kind;
  int health;
  int temperature;
  int hours;
  std::uint32_t cycles;
  std::uint32_t capacity_mib;
};

// The first disk alone has a serial number and a capacity, and its health of 2 is read as failed.
// Temperatures 100 and 99 lie on either side of the highest reading the reader accepts. With the
// letters empty, no disk can be matched to a drive letter.
const Disk kDisks[] = {
    {u"Fixture SATA 2TB", u"WD-FIXTURE42", u"CC43", u"", u"SATA", 2, 35, 12345, 321, 476940},
    {u"Fixture SATA 2TB", u"", u"CC43", u"", u"SATA", 7, 100, 10, 5, 0},
    {u"Fixture SATA 2TB", u"", u"CC43", u"", u"SATA", 1, 99, 0, 0, 0},
};
constexpr int kCount = 3;

int live_objects = 0;

}  // namespace

extern "C" {

int cdi_get_version() { return 1; }
std::intptr_t cdi_create_smart() {
  ++live_objects;
  // An arbitrary non-zero handle, not an address; the functions below ignore it.
  return 0x1234;
}
void cdi_destroy_smart(std::intptr_t) { --live_objects; }
void cdi_init_smart(std::intptr_t, std::int32_t) {}
// The library's own bounds check: index 3 gives 0. The int, dword and string getters index kDisks
// directly, so an index has to pass here first.
std::int32_t cdi_update_smart(std::intptr_t, std::int32_t index) { return index >= 0 && index < kCount; }
std::int32_t cdi_get_disk_count(std::intptr_t) { return kCount; }
std::int32_t cdi_get_bool(std::intptr_t, std::int32_t, std::int32_t) { return 0; }
std::int32_t cdi_get_int(std::intptr_t, std::int32_t index, std::int32_t kind) {
  const Disk& disk = kDisks[index];
  switch (kind) {
    case 1: return disk.health;
    case 5: return disk.hours;
    case 6: return disk.temperature;
    default: return 0;
  }
}
std::uint32_t cdi_get_dword(std::intptr_t, std::int32_t index, std::int32_t kind) {
  return kind == 0 ? kDisks[index].capacity_mib : kind == 5 ? kDisks[index].cycles : 0;
}
char16_t* cdi_get_string(std::intptr_t, std::int32_t index, std::int32_t kind) {
  const Disk& disk = kDisks[index];
  const char16_t* text = kind == 0   ? disk.serial
                         : kind == 1 ? disk.firmware
                         : kind == 2 ? disk.model
                         : kind == 3 ? disk.letters
                         : kind == 6 ? disk.kind
                                     : nullptr;
  if (!text) return nullptr;
  const std::u16string copy(text);
  // The caller owns this copy and gives it back through cdi_free_string, whose delete[] matches
  // this new[]. The extra element is for the terminating zero, which the copy below takes along.
  auto* out = new char16_t[copy.size() + 1];
  std::memcpy(out, copy.c_str(), (copy.size() + 1) * sizeof(char16_t));
  return out;
}
void cdi_free_string(char16_t* text) { delete[] text; }
int fake_cdi_live_objects() { return live_objects; }
}
