/*
 * Collects device facts through the Add methods and turns them into one markup fragment on
 * request. Each Add method checks its texts against fixed field sizes and appends a record, or
 * returns false and adds nothing. GetString walks the stored lists in a fixed order, whatever the
 * order of the Add calls, and changes none of them, so it can be called again after more is added.
 * JobAgentParser::SetDeviceInformation accepts such a fragment, and that class's device getters
 * look up the same object and attribute names, so a renamed element has to change on both sides.
 */
#include "wireparse/DeviceInfo.h"

#include <initializer_list>
#include <utility>

#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <wireparse/TlXmlParser.h>

namespace {

// Field sizes in UTF-16 units with the terminator.
constexpr size_t kName = 260, kDriver = 32, kResolution = 128, kAdapterName = 40, kMac = 16, kIpType = 8, kIp = 16;

// The sizes include a terminator, hence the strict comparison: for a 260-unit field, 259 units fit
// and 260 do not. Empty text is refused as well.
bool FitsField(std::string_view text, size_t units) { return !text.empty() && plat::Utf16Units(text) < units; }

// A name not listed here is written as "string", whichever AddSysInfo overload supplied the value,
// because only the text is stored.
std::string_view TypeOf(std::string_view name) {
  if (name == "NumberofProcessors" || name == "TotalMemory" || name == "FreeMemory") return "integer";
  if (name == "SystemMessage" || name == "DaylightSaving") return "bool";
  return "string";
}

// One attribute element as this document writes it (a blank before "=" after name).
bool Attr(std::string& out, std::string_view type, std::string_view name, std::string_view value) {
  // Both texts are escaped into temporaries before anything is appended, so a failure leaves out
  // without a half-written element.
  std::string n, v;
  if (!XmlEscape(name, n) || !XmlEscape(value, v)) return false;
  out += "<attribute type=\"";
  out += type;
  out += "\" name =\"";
  out += n;
  out += "\">";
  out += v;
  out += "</attribute>";
  return true;
}

}  // namespace

bool DeviceInfo::AddSysInfo(std::string_view name, std::string_view value) {
  if (!FitsField(name, kName) || !FitsField(value, kName)) return false;
  m_system.push_back({std::string(name), std::string(value)});
  return true;
}

bool DeviceInfo::AddVideoAdapterInfo(std::string_view adapterName, std::string_view driverVersion, int64_t videoMemory,
                                     std::string_view resolution, int rotationAngle) {
  if (!FitsField(adapterName, kName) || !FitsField(driverVersion, kDriver) || !FitsField(resolution, kResolution))
    return false;
  m_video.push_back({std::string(adapterName), std::string(driverVersion), std::string(resolution), videoMemory,
                     rotationAngle});
  return true;
}

bool DeviceInfo::AddNetworkAdapterInfo(std::string_view adapterName, std::string_view description,
                                       std::string_view driverVersion, std::string_view macAddress,
                                       std::string_view ipType, std::string_view ipAddress,
                                       std::string_view subnetMask, std::string_view gateway,
                                       std::string_view dnsList, int networkUsage) {
  const std::pair<std::string_view, size_t> fields[] = {{adapterName, kAdapterName}, {description, kName},
                                                        {driverVersion, kDriver},    {macAddress, kMac},
                                                        {ipType, kIpType},           {ipAddress, kIp},
                                                        {subnetMask, kIp},           {gateway, kIp},
                                                        {dnsList, kName}};
  for (const auto& [text, units] : fields)
    if (plat::Utf16Units(text) >= units) return false;
  m_network.push_back({std::string(adapterName), std::string(description), std::string(driverVersion),
                       std::string(macAddress), std::string(ipType), std::string(ipAddress), std::string(subnetMask),
                       std::string(gateway), std::string(dnsList), networkUsage});
  return true;
}

bool DeviceInfo::AddApplicationInfo(std::string_view name, std::string_view version) {
  if (!FitsField(name, kName) || !FitsField(version, kName)) return false;
  m_apps.push_back({std::string(name), std::string(version)});
  return true;
}

bool DeviceInfo::AddLocalDiskInfo(std::string_view driveLetter, uint64_t totalSize, uint64_t freeSize) {
  if (plat::Utf16Units(driveLetter) != 1) return false;
  m_disks.push_back({std::string(driveLetter), totalSize, freeSize});
  return true;
}

int DeviceInfo::GetString(std::string& out) const {
  out.clear();
  std::string doc = "<object name=\"System\">";
  bool ok = true;
  // A failed Attr only clears ok; the walk goes on, and the partial document is dropped by the
  // check at the end.
  for (const auto& e : m_system) ok &= Attr(doc, TypeOf(e.name), e.name, e.value);
  for (const auto& v : m_video) {
    doc += "<object name=\"Video Adapter\">";
    ok &= Attr(doc, "string", "AdapterName", v.name);
    ok &= Attr(doc, "string", "DriverVersion", v.driverVersion);
    ok &= Attr(doc, "string", "Resolution", v.resolution);
    ok &= Attr(doc, "integer", "VideoMemory", std::to_string(v.videoMemory));
    ok &= Attr(doc, "integer", "RotationAngle", std::to_string(v.rotationAngle));
    doc += "</object>";
  }
  for (const auto& n : m_network) {
    doc += "<object name=\"Network Adapter\">";
    ok &= Attr(doc, "string", "AdapterName", n.name);
    ok &= Attr(doc, "string", "Description", n.description);
    ok &= Attr(doc, "string", "DriverVersion", n.driverVersion);
    ok &= Attr(doc, "string", "MACAddress", n.mac);
    ok &= Attr(doc, "string", "IPType", n.ipType);
    ok &= Attr(doc, "string", "IPAddress", n.ip);
    ok &= Attr(doc, "string", "SubnetMask", n.mask);
    ok &= Attr(doc, "string", "Gateway", n.gateway);
    ok &= Attr(doc, "string", "DNSList", n.dns);
    ok &= Attr(doc, "integer", "NetworkUsage", std::to_string(n.usage));
    doc += "</object>";
  }
  for (const auto& d : m_disks) {
    doc += "<object name=\"LocalDisk\">";
    ok &= Attr(doc, "string", "DriveCharacter", d.letter);
    ok &= Attr(doc, "string", "DriveTotalSize", std::to_string(d.total));
    ok &= Attr(doc, "string", "DriveFreeSize", std::to_string(d.free));
    doc += "</object>";
  }
  // Closing System here nests adapters and disks inside it, while applications follow as its
  // siblings. JobAgentParser relies on this: it looks for adapters and disks at depth 2 and for
  // applications at depth 1.
  doc += "</object>";
  for (const auto& a : m_apps) {
    doc += "<object name=\"Application\">";
    // The name must come before the version: GetAppVersionInfos in JobAgentParser takes the
    // version from the second attribute.
    ok &= Attr(doc, "string", "AppName", a.name);
    ok &= Attr(doc, "string", "AppVersion", a.version);
    doc += "</object>";
  }
  if (!ok) {
    TL_DBG("a device value holds a character XML cannot carry\n");
    return 0;
  }
  size_t units = plat::Utf16Units(doc);
  // The limit counts UTF-16 bytes, not the UTF-8 held in doc: 32767 units make 65534 bytes and
  // pass, 32768 make 65536 and fail. With nothing added, the bare System element still returns 31.
  if (units * 2 > 0xFFFF) {
    TL_DBG("device information of %zu bytes exceeds 65535\n", units * 2);
    return 0;
  }
  out = std::move(doc);
  return static_cast<int>(units);
}
