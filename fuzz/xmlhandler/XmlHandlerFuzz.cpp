// Any bytes as an XML document, as text and as wide text: loads, searches, reads and
// writes back must never crash or read outside the input.
#include <layoutcore/CXmlHandler.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <platform/DebugOut.h>

namespace {

void Exercise(CXmlHandler& xml) {
  std::string text;
  XmlNode root;
  if (xml.GetDocumentElement(root) != S_OK) return;
  const char* names[] = {"content", "screen", "item", "a", "b", "player", "vmid"};
  for (const char* name : names) {
    XmlNode n = xml.FindNode(root, name);
    CXmlHandler::GetNodeText(n, text, 8);
    CXmlHandler::GetAttribute(n, "id", text);
    xml.GetElementText(name, "b", text);
    XmlNodeList list;
    long count = 0;
    CXmlHandler::SelectNodes(root, name, list, count);
    for (XmlNode c : list) CXmlHandler::FindNodeText(c, "a", text);
    xml.GetElementChildren(name, list, count);
  }
  XmlNodeList all;
  long count = 0;
  xml.GetElementsByTagName("*", all, count);
  for (XmlNode n : all) {
    CXmlHandler::GetNodeName(n, text);
    for (XmlNode c = n.FirstChild(); c; c = c.NextSibling()) CXmlHandler::GetNodeText(c, text);
  }
  if (!all.empty()) {
    CXmlHandler::SetNodeText("v", all.back());
    xml.AppendChild(xml.CreateTextElement("added", "x&y"), all.front());
  }
  xml.GetXml(text);
  // What we write must read back.
  CXmlHandler again;
  again.CreateDocument();
  if (again.LoadXml(text) != S_OK) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  CXmlHandler xml;
  xml.CreateDocument();
  if (xml.LoadXml(std::string_view(reinterpret_cast<const char*>(data), size)) == S_OK)
    Exercise(xml);
  if (xml.LoadXmlUtf16Le(data, size) == S_OK) Exercise(xml);
  return 0;
}
