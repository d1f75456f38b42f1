// HID report descriptors as a device hands them out, and the hidraw nodes
// of a made-up sysfs class folder. The adapter itself, written through a
// stand-in node, is tested with the guiding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/iokit/HIDReportDescriptor.h"
#include "platform/iokit/HidrawBackend.h"

namespace {

using Bytes = std::vector<UInt8>;

HIDReportLayout Parse(const Bytes& d) {
  HIDReportLayout layout;
  std::string why;
  EXPECT_TRUE(HIDParseReportDescriptor(d.data(), d.size(), &layout, &why)) << why;
  return layout;
}

// Numbered reports keep their fields apart by ID, each from bit 0; pushed
// state comes back on Pop; long items place nothing.
TEST(HIDReportDescriptor, FieldsOfNumberedReportsPushAndLongItems) {
  const Bytes d = {
      0x05, 0x01, 0xA1, 0x01,        // usage page, collection             -> 1
      0x85, 0x01,                    //   report ID 1
      0x75, 0x08, 0x95, 0x01,        //   8 bits x 1
      0x81, 0x02,                    //   input                            -> 2
      0x91, 0x02,                    //   output                           -> 3
      0xA4,                          //   push
      0x85, 0x02, 0x75, 0x03, 0x95, 0x02,  // report ID 2, 3 bits x 2
      0x91, 0x02,                    //   output                           -> 4, 5
      0xFE, 0x02, 0x10, 0xAA, 0xBB,  //   a long item
      0x75, 0x04, 0x95, 0x01,        //   4 bits x 1
      0x91, 0x02,                    //   output                           -> 6
      0xB4,                          //   pop: report ID 1, 8 bits x 1
      0x91, 0x03,                    //   output, constant                 -> 7
      0xC0,
  };
  const HIDReportLayout l = Parse(d);
  EXPECT_TRUE(l.numbered);
  struct Want {
    HIDElementKind kind;
    UInt8 id;
    UInt32 offset, size;
    bool constant;
  };
  const Want want[] = {
      {HIDElementKind::Collection, 0, 0, 0, false}, {HIDElementKind::Input, 1, 0, 8, false},
      {HIDElementKind::Output, 1, 0, 8, false},     {HIDElementKind::Output, 2, 0, 3, false},
      {HIDElementKind::Output, 2, 3, 3, false},     {HIDElementKind::Output, 2, 6, 4, false},
      {HIDElementKind::Output, 1, 8, 8, true},
  };
  ASSERT_EQ(l.elements.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    const HIDReportElement& e = l.elements[i];
    EXPECT_EQ(e.cookie, i + 1);
    EXPECT_EQ(e.kind, want[i].kind);
    EXPECT_EQ(e.reportID, want[i].id);
    EXPECT_EQ(e.bitOffset, want[i].offset);
    EXPECT_EQ(e.bitSize, want[i].size);
    EXPECT_EQ(e.constant, want[i].constant);
  }
  EXPECT_EQ(l.ReportBytes(HIDElementKind::Output, 1), 2u);
  EXPECT_EQ(l.ReportBytes(HIDElementKind::Output, 2), 2u);  // 10 bits
  EXPECT_EQ(l.ReportBytes(HIDElementKind::Input, 1), 1u);
  EXPECT_EQ(l.ReportBytes(HIDElementKind::Feature, 1), 0u);
  EXPECT_EQ(l.Find(0), nullptr);
  EXPECT_EQ(l.Find(8), nullptr);

  // Values land least significant bit first, across the byte boundary, cut
  // to the field's width; the neighbours keep theirs.
  Bytes report(2, 0);
  ASSERT_TRUE(HIDPackElementValue(*l.Find(4), 5, &report));
  ASSERT_TRUE(HIDPackElementValue(*l.Find(6), 0x1F, &report));
  EXPECT_EQ(report, (Bytes{0xC5, 0x03}));
  ASSERT_TRUE(HIDPackElementValue(*l.Find(5), -1, &report));
  EXPECT_EQ(report, (Bytes{0xFD, 0x03}));
  ASSERT_TRUE(HIDPackElementValue(*l.Find(4), 0, &report));
  EXPECT_EQ(report, (Bytes{0xF8, 0x03}));
  EXPECT_FALSE(HIDPackElementValue(*l.Find(1), 1, &report));  // a collection
  Bytes shortReport(1, 0);
  EXPECT_FALSE(HIDPackElementValue(*l.Find(6), 1, &shortReport));
}

TEST(HIDReportDescriptor, RefusesWhatCannotBeRead) {
  const struct {
    const char* name;
    Bytes d;
  } cases[] = {
      {"item cut off", {0x06, 0x00}},
      {"long item cut off", {0xFE, 0x04, 0x10, 0x00}},
      {"reserved item type", {0x0C}},
      {"unknown main item", {0xD0}},
      {"end collection without collection", {0xC0}},
      {"collection not ended", {0xA1, 0x01}},
      {"pop without push", {0xB4}},
      {"report ID 0", {0x85, 0x00}},
      {"33-bit field", {0x75, 0x21, 0x95, 0x01, 0x81, 0x02}},
      {"field without a size", {0x95, 0x01, 0x81, 0x02}},
      {"ID after an unnumbered field", {0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x85, 0x01}},
      {"unnumbered field after a pop",
       {0xA4, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xB4, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
      {"too many elements", {0x75, 0x01, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}},
      {"report too long", {0x75, 0x20, 0x96, 0x00, 0x04, 0x81, 0x02, 0x95, 0x01, 0x81, 0x02}},
  };
  for (const auto& c : cases) {
    HIDReportLayout l;
    std::string why;
    EXPECT_FALSE(HIDParseReportDescriptor(c.d.data(), c.d.size(), &l, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // A field count of 0 places nothing; an empty descriptor describes nothing.
  EXPECT_TRUE(Parse({0x95, 0x00, 0x81, 0x02}).elements.empty());
  EXPECT_TRUE(Parse({}).elements.empty());
}

TEST(HidrawNodes, NodesWithIdsInNumberOrder) {
  char tmpl[] = "/tmp/skyloom-hidraw-class-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto node = [&](const std::string& name, const char* uevent) {
    ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/" + name + "/device").c_str(), 0755), 0);
    if (uevent) std::ofstream(root + "/" + name + "/device/uevent") << uevent;
  };
  node("hidraw10", "DRIVER=hid-generic\nHID_ID=0003:0000134A:00009020\nHID_NAME=x\n");
  node("hidraw2", "HID_ID=0005:0000046D:0000B01A\n");
  node("hidraw0", nullptr);                       // no uevent
  node("hidraw1", "HID_NAME=no ids\n");            // no HID_ID
  node("hidraw4", "HID_ID=0003:0000134A\n");       // cut short
  node("hidrawx", "HID_ID=0003:0000134A:00009020\n");
  node("input0", "HID_ID=0003:0000134A:00009020\n");
  const std::vector<HidrawNode> nodes = HidrawNodes(root, "/dev");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].number, 2u);
  EXPECT_EQ(nodes[0].path, "/dev/hidraw2");
  EXPECT_EQ(nodes[0].bus, 5);
  EXPECT_EQ(nodes[0].vendorID, 0x046Du);
  EXPECT_EQ(nodes[0].productID, 0xB01Au);
  EXPECT_EQ(nodes[1].number, 10u);
  EXPECT_EQ(nodes[1].path, "/dev/hidraw10");
  EXPECT_EQ(nodes[1].vendorID, 0x134Au);
  EXPECT_EQ(nodes[1].productID, 0x9020u);
  EXPECT_TRUE(HidrawNodes(root + "/missing", "/dev").empty());
  std::string cmd = "rm -rf '" + root + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
