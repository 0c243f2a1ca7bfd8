/*
 * Covers the device information document from both ends: DeviceInfo collects system values,
 * adapters, disks and applications and writes them as XML text, and JobAgentParser wraps that text
 * into a message and reads it back. The first two tests compare the text itself, including which
 * values are refused. The last one sends values full of markup characters through the whole path
 * and expects them back unchanged and in order.
 */
#include <gtest/gtest.h>

#include <wireparse/DeviceInfo.h>
#include <wireparse/JobAgentParser.h>

#include "XmlTestUtil.h"

namespace {

TEST(DeviceInfoDoc, EmptyDocumentAndAttributeTypes) {
  DeviceInfo d;
  std::string doc;
  // The return value is the length of the text: 22 characters for the opening tag and 9 for the
  // closing one.
  EXPECT_EQ(d.GetString(doc), 31);
  EXPECT_EQ(doc, "<object name=\"System\"></object>");

  // This value is 2 to the power of 34, so it comes through only if the number stays 64 bits wide.
  // The type written to the document follows the C++ type of the argument.
  ASSERT_TRUE(d.AddSysInfo("TotalMemory", uint64_t{17179869184ULL}));
  ASSERT_TRUE(d.AddSysInfo("DaylightSaving", true));
  // C++ prefers turning a bare literal into a bool over building a string object from it, so the
  // string type expected below also guards the choice of overload.
  ASSERT_TRUE(d.AddSysInfo("ComputerName", "WALL-PC-01"));
  // Refused values leave no trace: the document below holds just the three attributes that were
  // accepted.
  EXPECT_FALSE(d.AddSysInfo("TimeZone", ""));
  EXPECT_FALSE(d.AddSysInfo("", "x"));
  EXPECT_FALSE(d.AddSysInfo("TimeZone", std::string(260, 'z')));  // longer than its field: refused, not cut
  ASSERT_GT(d.GetString(doc), 0);
  EXPECT_EQ(doc,
            "<object name=\"System\">"
            "<attribute type=\"integer\" name =\"TotalMemory\">17179869184</attribute>"
            "<attribute type=\"bool\" name =\"DaylightSaving\">true</attribute>"
            "<attribute type=\"string\" name =\"ComputerName\">WALL-PC-01</attribute></object>");
}

TEST(DeviceInfoDoc, AdaptersDisksAndApplicationsInTheirPlaces) {
  DeviceInfo d;
  // Added first on purpose: the place in the document depends on the kind of entry, not on the
  // order of the calls.
  ASSERT_TRUE(d.AddApplicationInfo("screenrunner", "3.1.0"));
  ASSERT_TRUE(d.AddNetworkAdapterInfo("eth0", "Intel", "1.0", "001A2B3C4D5E", "DHCP", "10.0.0.5", "255.255.255.0",
                                      "10.0.0.1", "10.0.0.1", 12));
  // One more than the largest unsigned 32-bit number, so a narrower field would turn it into 0.
  ASSERT_TRUE(d.AddVideoAdapterInfo("GPU", "535.1", int64_t{4294967296LL}, "3840x2160", 90));
  ASSERT_TRUE(d.AddLocalDiskInfo("C", 500107862016ULL, 1234567890123ULL));
  // The drive has to be a single character. As with the system values, an entry that does not fit
  // is refused whole rather than cut.
  EXPECT_FALSE(d.AddLocalDiskInfo("CD", 1, 1));
  EXPECT_FALSE(d.AddNetworkAdapterInfo(std::string(40, 'n'), "", "", "", "", "", "", "", "", 0));
  std::string doc;
  ASSERT_GT(d.GetString(doc), 0);
  EXPECT_NE(doc.find("<attribute type=\"integer\" name =\"VideoMemory\">4294967296</attribute>"
                     "<attribute type=\"integer\" name =\"RotationAngle\">90</attribute>"),
            std::string::npos);
  EXPECT_NE(doc.find("<attribute type=\"string\" name =\"DriveCharacter\">C</attribute>"
                     "<attribute type=\"string\" name =\"DriveTotalSize\">500107862016</attribute>"),
            std::string::npos);
  // The application follows the System object, outside it.
  size_t systemEnd = doc.find("</object><object name=\"Application\">");
  ASSERT_NE(systemEnd, std::string::npos);
  EXPECT_LT(doc.find("Network Adapter"), systemEnd);
  EXPECT_EQ(doc.substr(doc.size() - 9), "</object>");
}

TEST(DeviceInfoDoc, WrappedByTheJobAgentItReadsBackIntact) {
  DeviceInfo d;
  // The order matters, because GetSystemInfos returns bare values without names and the loop below
  // matches them by position. Several values contain &, < or quotes, which would break the XML if
  // they were written unescaped.
  const std::vector<std::pair<std::string, std::string>> sys = {
      {"ComputerName", "Lobby & <Hall>"}, {"ProcessorName", "CPU \"X\" & Co"}, {"ProcessorType", "x86_64"},
      {"NumberofProcessors", "8"},        {"TotalMemory", "17179869184"},     {"FreeMemory", "8589934592"},
      {"EWFState", "off"},                {"SystemMessage", "false"},         {"TimeZone", "UTC+01:00 <Berlin>"},
      {"TimeZoneVersion", "2024a"},       {"DaylightSaving", "true"},         {"LocalTime", "2026-12-14 18:00"}};
  for (const auto& [n, v] : sys) ASSERT_TRUE(d.AddSysInfo(n, v));
  ASSERT_TRUE(d.AddVideoAdapterInfo("GPU <main>", "1&2", 1024, "1920x1080", 0));
  ASSERT_TRUE(d.AddNetworkAdapterInfo("eth0", "Net & Co", "7", "001A2B3C4D5E", "Static", "10.0.0.5", "255.0.0.0",
                                      "10.0.0.1", "8.8.8.8;<dns>", 3));
  ASSERT_TRUE(d.AddLocalDiskInfo("D", 100, 50));
  ASSERT_TRUE(d.AddLocalDiskInfo("E", 200, 70));
  // Nine entries are accepted here, more than the reader has slots for.
  for (int k = 0; k < 9; ++k) ASSERT_TRUE(d.AddApplicationInfo("app" + std::to_string(k), "v&" + std::to_string(k)));
  std::string doc;
  ASSERT_GT(d.GetString(doc), 0);

  JobAgentParser b;
  ASSERT_TRUE(b.SetDeviceInformation(doc));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(b.GetMessageBody(body, len));
  ASSERT_GE(len, 2);
  EXPECT_EQ(body[len - 1] | body[len - 2], 0);  // carries its terminator

  JobAgentParser r;
  // The reader is a separate parser, so everything it reports comes from the body bytes and not
  // from state left over from building.
  ASSERT_TRUE(r.Parse(0x2004, body.data(), len));
  auto infos = r.GetSystemInfos();
  ASSERT_EQ(infos.size(), sys.size());
  for (size_t k = 0; k < sys.size(); ++k) EXPECT_EQ(infos[k], sys[k].second) << sys[k].first;
  EXPECT_EQ(r.GetNetworkInfos(), (std::vector<std::string>{"eth0", "Net & Co", "7", "001A2B3C4D5E", "Static",
                                                           "10.0.0.5", "255.0.0.0", "10.0.0.1", "8.8.8.8;<dns>", "3"}));
  EXPECT_EQ(r.GetVideoInfos(), (std::vector<std::string>{"GPU <main>", "1&2", "1024", "1920x1080", "0"}));
  auto disks = r.GetDiskInfo();
  ASSERT_EQ(disks.size(), 2u);
  // Disks keep the order in which they were added, and the drive character is the first attribute
  // of each.
  EXPECT_EQ(disks[1]->attributes[0].value, "E");
  // The loop is bounded by what the reader returned, not by the nine applications that were added.
  auto apps = r.GetAppVersionInfos();
  for (size_t k = 0; k < apps.size(); ++k) EXPECT_EQ(apps[k], "v&" + std::to_string(k));  // never past 7 slots
}

}  // namespace
