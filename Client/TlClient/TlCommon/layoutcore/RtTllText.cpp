// Text layouts: the head file names the messages, one XML file per message holds the text,
// its style and every PC's part of the wall.
#include <layoutcore/RtTllHelper.h>

#include <memory>

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

// Values of a message file are read into buffers of this many units.
constexpr size_t kMessageUnits = 1024;

// The first element of parentName in the document, then childName below it.
bool DocText(const CXmlHandler& doc, std::string_view parentName, std::string_view childName,
             std::string& text, size_t units = RtTllHelper::kTextUnits) {
  return doc.GetElementText(parentName, childName, text, units);
}

// A null node gives false here, so a caller can pass the result of FindNode straight in without
// testing it first.
bool NodeText(const CXmlHandler& doc, XmlNode node, std::string_view name, std::string& text,
              size_t units = RtTllHelper::kTextUnits) {
  return node && doc.GetChildText(node, name, text, units);
}

}  // namespace

// Loads the head file into m_xml, stores the head values in content, then lets AddTextMessages
// load each message file. The VMID must be in content before that step, because AddTextMessage
// reads it back to find this PC's screen. Once LoadFile has been reached, every way out goes
// through EndParse.
bool RtTllHelper::ParseTLX(std::string_view fileName, std::string_view vmid,
                           TlRtTextContent* content) {
  if (fileName.empty()) {
    plat::DebugOut("[ParseTLX ERROR] Invalid TLX File.\n");
    return false;
  }
  if (vmid.empty()) {
    plat::DebugOut("[ParseTLX ERROR] Invalid VMID.\n");
    return false;
  }
  if (!content) {
    plat::DebugOut("[ParseTLX ERROR] pCont is NULL.\n");
    return false;
  }
  if (m_xml.CreateDocument() != S_OK) {
    plat::DebugOut("[ParseTLX ERROR] Fail to init IXMLDOMDocument.\n");
    return false;
  }
  std::optional<std::string> path = ResolveLayoutPath(fileName);
  // The test of path comes first, so a refused name is never dereferenced. Both failures share the
  // cleanup below, and only the refusal adds a line of its own.
  if (!path || m_xml.LoadFile(*path) != S_OK) {
    if (!path)
      TL_DBG("text layout name [%.*s] refused: it leaves the repository folder\n",
             static_cast<int>(fileName.size()), fileName.data());
    plat::DebugOut("[ParseTLX ERROR] Fail to load file.\n");
    EndParse();
    return false;
  }
  std::string text;
  // The chain stops at the first value that is missing or refused. One text buffer is enough,
  // since each value is handed to its setter before the next read overwrites it.
  if (!m_xml.GetElementAttribute("textcontent", "id", text, kTextUnits) || !content->SetID(text) ||
      !m_xml.GetElementAttribute("textcontent", "version", text, kTextUnits) ||
      !content->SetVersion(text) || !content->SetVmID(vmid) ||
      !m_xml.GetElementText("textcontent", "starttime", text, kTextUnits) ||
      !content->SetStartTime(text)) {
    TL_DBG("text layout [%s] lacks its id, version or start time\n", path->c_str());
    EndParse();
    return false;
  }
  // The result is held back so that EndParse runs on success and failure alike. It cannot run
  // earlier: AddTextMessages still walks the nodes of m_xml.
  const bool ok = AddTextMessages(content);
  EndParse();
  return ok;
}

// Needs the head file still loaded in m_xml. An entry without an id or a file name is passed over
// and does not stop the others; an empty list gives false.
bool RtTllHelper::AddTextMessages(TlRtTextContent* content) {
  XmlNode root;
  XmlNodeList files;
  long count = 0;
  if (m_xml.GetDocumentElement(root) != S_OK) return false;
  XmlNode list = m_xml.FindNode(root, "messagefiles");
  if (!list || CXmlHandler::SelectNodes(list, "filename", files, count) != S_OK) return false;
  bool any = false;
  for (XmlNode f : files) {
    std::string id, name;
    if (!Attr(f, "id", id) || id.empty()) continue;
    // The id serves as a folder name in AddTextMessage, and at most 36 UTF-16 units of it are
    // used: a 40-letter id loses its last four letters.
    id = plat::TruncateUtf16Units(id, 36);
    if (!CXmlHandler::GetNodeText(f, name, kTextUnits) || name.empty()) continue;
    // The call stands left of the ||, so it still runs for later entries after one has succeeded.
    // With the operands swapped, the first success would keep the remaining messages from being
    // loaded.
    any = AddTextMessage(content, id, name) || any;
  }
  return any;
}

// Reads one message file into a new TlRtTextMessage and passes its ownership to content. The path
// is built as id, backslash, file name: id "A1" with "m.xml" gives "A1\m.xml" for
// ResolveLayoutPath to accept or refuse.
bool RtTllHelper::AddTextMessage(TlRtTextContent* content, std::string_view id,
                                 std::string_view fileName) {
  if (!content || id.empty() || fileName.empty()) return false;
  // The message's folder and file name come from the layout: both stay in the repository.
  std::optional<std::string> path = ResolveLayoutPath(std::string(id) + "\\" + std::string(fileName));
  if (!path) {
    TL_DBG("message file [%.*s] of [%.*s] refused: it leaves the repository folder\n",
           static_cast<int>(fileName.size()), fileName.data(), static_cast<int>(id.size()),
           id.data());
    return false;
  }
  // A document of its own is needed here: m_xml still holds the head file, whose node list the
  // caller is looping over.
  CXmlHandler doc;
  if (doc.CreateDocument() != S_OK) {
    plat::DebugOut("[AddTextMessage ERROR] Fail to init IXMLDOMDocument.\n");
    return false;
  }
  if (doc.LoadFile(*path) != S_OK) {
    plat::DebugOut("[AddTextMessage ERROR] Fail to load file.\n");
    return false;
  }
  XmlNode root;
  std::string vmid;
  // Without a stored VMID no screen could be matched, so the message is given up before anything
  // is built.
  if (doc.GetDocumentElement(root) != S_OK || content->GetVmID(vmid) < 1) return false;

  auto message = std::make_unique<TlRtTextMessage>();
  std::string text;
  // Returns false at the first required value that is missing. Font style, bgcolor, bgtrans,
  // bgimage and crawl may be absent; id, version, screen data, font name, size and color, align,
  // duration and text may not.
  auto read = [&]() -> bool {
    if (!CXmlHandler::GetAttribute(root, "id", text, kMessageUnits) || !message->SetID(text))
      return false;
    if (!CXmlHandler::GetAttribute(root, "version", text, kMessageUnits) ||
        !message->SetVersion(text))
      return false;
    // Done before the style is read, so a message that has no screen for this PC ends here.
    if (!SetScreenInfo(doc, message.get(), vmid)) return false;
    if (!DocText(doc, "font", "name", text, kMessageUnits) || !message->SetFontName(text))
      return false;
    if (!DocText(doc, "font", "size", text, kMessageUnits)) return false;
    message->SetFontSize(plat::WToI(text));
    // The condition is finished before either branch is taken, so the view is made from text after
    // DocText has filled it. A missing style becomes "none".
    message->SetFontStyle(DocText(doc, "font", "style", text, kMessageUnits) ? std::string_view(text)
                                                                           : "none");
    if (!DocText(doc, "font", "color", text, kMessageUnits)) return false;
    message->SetFontColor(std::string_view(text));
    if (NodeText(doc, root, "bgcolor", text, kMessageUnits)) message->SetBkColor(std::string_view(text));
    // Without the element the message keeps the value it was created with; with it, whatever is
    // not "true" in some letter case counts as false.
    if (NodeText(doc, root, "bgtrans", text, kMessageUnits))
      message->SetBgTransparency(plat::EqualsNoCase(text, "true"));
    if (XmlNode image = doc.FindNode(root, "bgimage")) {
      std::string imageId;
      // The result is ignored on purpose of the flow: a missing id does not reject the message,
      // and the file name below decides whether the image counts.
      CXmlHandler::GetAttribute(image, "id", imageId, kMessageUnits);
      message->SetBkImageID(imageId);
      if (CXmlHandler::GetNodeText(image, text, kMessageUnits) && !text.empty())
        message->SetBkImageFilename(text);
      else
        message->SetBkImageID("");  // an image without a file is no image
    }
    if (!NodeText(doc, root, "align", text, kMessageUnits)) return false;
    message->SetAlign(std::string_view(text));
    // Only a missing crawl element sets direction 0. A crawl element that lacks direction or speed
    // leaves that setting as the message was created.
    if (XmlNode crawl = doc.FindNode(root, "crawl")) {
      if (NodeText(doc, crawl, "direction", text, kMessageUnits))
        message->SetCrawlDirection(std::string_view(text));
      if (NodeText(doc, crawl, "speed", text, kMessageUnits))
        message->SetCrawlSpeed(std::string_view(text));
    } else {
      message->SetCrawlDirection(0);
    }
    if (!NodeText(doc, root, "duration", text, kMessageUnits)) return false;
    message->SetDuration(static_cast<uint32_t>(plat::WToI(text)));
    if (!NodeText(doc, root, "text", text, kMessageUnits)) return false;
    return message->SetText(text);
  };
  // The message joins content only when every required value was read; otherwise the unique_ptr
  // destroys the partly filled object when the method returns.
  if (read()) {
    content->AddTextMessage(std::move(message));
    plat::DebugOut("Adding Text Message\n");
  }
  return true;
}

// Stores the values that hold for the whole wall, then those of the one screen whose id equals
// vmid, ignoring case. On failure the values set so far stay in message, so the caller has to
// discard it, as AddTextMessage does.
bool RtTllHelper::SetScreenInfo(const CXmlHandler& doc, TlRtTextMessage* message,
                                std::string_view vmid) {
  if (!message || vmid.empty()) return false;
  std::string a, b;
  // Both halves of a pair are read before either is stored, so a missing rows value leaves columns
  // unset too. The pairs below work the same way.
  if (!DocText(doc, "wallsize", "columns", a) || !DocText(doc, "wallsize", "rows", b)) return false;
  message->SetWallColumns(plat::WToI(a));
  message->SetWallRows(plat::WToI(b));
  if (!DocText(doc, "message", "position", a) || !message->SetPosition(a)) return false;
  if (!DocText(doc, "boundary", "width", a) || !DocText(doc, "boundary", "height", b)) return false;
  message->SetBoundaryWidth(plat::WToI(a));
  message->SetBoundaryHeight(plat::WToI(b));
  if (!DocText(doc, "resolution", "width", a) || !DocText(doc, "resolution", "height", b))
    return false;
  message->SetResolutionWidth(plat::WToI(a));
  message->SetResolutionHeight(plat::WToI(b));

  XmlNode map;
  XmlNodeList screens;
  long count = 0;
  if (doc.FindChildElement("message", "screenmap", map) != S_OK ||
      CXmlHandler::SelectNodes(map, "screen", screens, count) != S_OK)
    return false;
  for (XmlNode screen : screens) {
    std::string id;
    // A screen without an id fails the whole search, even if a later one would match. Screens
    // after the match are not examined.
    if (!CXmlHandler::GetAttribute(screen, "id", id, RtTllHelper::kTextUnits)) return false;
    if (!plat::EqualsNoCase(id, vmid)) continue;
    // A missing resolution element needs no test of its own, because NodeText returns false for a
    // null node.
    XmlNode res = doc.FindNode(screen, "resolution");
    if (!NodeText(doc, res, "width", a) || !NodeText(doc, res, "height", b)) return false;
    message->SetScreenWidth(plat::WToI(a));
    message->SetScreenHeight(plat::WToI(b));
    if (!NodeText(doc, screen, "column", a) || !NodeText(doc, screen, "row", b)) return false;
    message->SetColumn(plat::WToI(a));
    message->SetRow(plat::WToI(b));
    // The bezel may be left out, but one that is present must give both width and height.
    if (XmlNode bezel = doc.FindNode(screen, "bezel")) {
      if (!NodeText(doc, bezel, "width", a) || !NodeText(doc, bezel, "height", b)) return false;
      message->SetBezelWidth(plat::WToI(a));
      message->SetBezelHeight(plat::WToI(b));
    }
    std::string v[4];
    // The order fixes what v[0] to v[3] mean for both source and destination; changing it means
    // changing the setters below as well.
    const char* names[4] = {"PositionX", "PositionY", "Width", "Height"};
    XmlNode src = doc.FindNode(screen, "source");
    for (int i = 0; i < 4; ++i)
      if (!NodeText(doc, src, names[i], v[i])) return false;
    // Source values are converted as floating point and keep their fractions, while the
    // destination values further down are whole numbers.
    message->SetSourcePositionX(static_cast<float>(plat::WToF(v[0])));
    message->SetSourcePositionY(static_cast<float>(plat::WToF(v[1])));
    message->SetSourceWidth(static_cast<float>(plat::WToF(v[2])));
    message->SetSourceHeight(static_cast<float>(plat::WToF(v[3])));
    // Reuses v, which is possible only because the source values are already stored. Without a
    // destination element the message keeps the destination it had.
    if (XmlNode dst = doc.FindNode(screen, "destination")) {
      for (int i = 0; i < 4; ++i)
        if (!NodeText(doc, dst, names[i], v[i])) return false;
      message->SetDestinationPositionX(plat::WToI(v[0]));
      message->SetDestinationPositionY(plat::WToI(v[1]));
      message->SetDestinationWidth(plat::WToI(v[2]));
      message->SetDestinationHeight(plat::WToI(v[3]));
    }
    // The first matching screen ends the search, so a second one with the same id has no effect.
    return true;
  }
  // Reached when the screen map is empty or names no screen for this VMID.
  return false;
}
